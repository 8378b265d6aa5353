#include "platform/dialog.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/control_escape.hpp"
#include "base/utf8.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/system.hpp"

namespace hv::platform {

namespace {

// Runs a dialog tool and waits until the user dismissed it. False when it could not show the box.
bool runDialogTool(std::string_view program, std::span<const std::string> args) {
  auto path = posix::findExecutable(program);
  if (!path) return false;
  auto pid = posix::spawn(*path, program, args);
  if (!pid) return false;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // 0 is OK, 1 a box closed another way; anything else means it never appeared.
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

bool showWithZenity(std::string_view title, std::string_view message, dialogKind kind) {
  const char* icon = kind == dialogKind::error ? "--error" : kind == dialogKind::warning ? "--warning" : "--info";
  // zenity reads backslash escapes in the text; doubling them shows the text as it is.
  std::string text;
  for (char c : utf8::replaceInvalid(message)) {
    if (c == '\\') text += '\\';
    text += c;
  }
  std::vector<std::string> args{icon, "--no-markup", "--text=" + text};
  if (!title.empty()) args.push_back("--title=" + utf8::replaceInvalid(title));
  return runDialogTool("zenity", args);
}

bool showWithKdialog(std::string_view title, std::string_view message, dialogKind kind) {
  const char* icon = kind == dialogKind::error ? "--error" : kind == dialogKind::warning ? "--sorry" : "--msgbox";
  // kdialog guesses whether a text is markup; declaring it rich text with every special
  // character escaped shows relay-supplied text exactly as sent.
  std::string text = "<qt>";
  for (char c : utf8::replaceInvalid(message)) {
    switch (c) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      case '\n': text += "<br>"; break;
      default: text += c;
    }
  }
  text += "</qt>";
  std::vector<std::string> args;
  if (!title.empty()) args.push_back("--title=" + utf8::replaceInvalid(title));
  args.push_back(std::string(icon) + "=" + text);
  return runDialogTool("kdialog", args);
}

bool onDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto value = environmentVariable(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

// The box as one line of standard error: "kind: caption: text", with the texts' control
// characters (line breaks included) written as escapes, so every box stays one line.
std::string boxLine(std::string_view title, std::string_view message, dialogKind kind) {
  std::string line = kind == dialogKind::error ? "error" : kind == dialogKind::warning ? "warning" : "information";
  line += ": ";
  line += escapeControls(title);
  line += ": ";
  line += escapeControls(message);
  line += '\n';
  return line;
}

}  // namespace

void showMessageBox(std::string_view title, std::string_view message, dialogKind kind) {
  // An argument cannot carry a NUL: such a text is left out, as the system's box would leave it.
  std::string_view shownTitle = title.find('\0') == std::string_view::npos ? title : std::string_view{};
  std::string_view shownMessage = message.find('\0') == std::string_view::npos ? message : std::string_view{};
  if (onDesktop() && (showWithZenity(shownTitle, shownMessage, kind) || showWithKdialog(shownTitle, shownMessage, kind))) {
    return;
  }
  writeStderr(boxLine(title, message, kind));
}

}  // namespace hv::platform
