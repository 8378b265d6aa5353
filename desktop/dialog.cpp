#include "desktop/dialog.hpp"

#include "base/utf8.hpp"

namespace hv {

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";
constexpr std::size_t replacementSize = 3;  // U+FFFD in UTF-8

}  // namespace

std::string boxText(std::string_view text) {
  std::size_t shown = 0;
  std::size_t cut = std::string_view::npos;  // the last place the ellipsis still fits after
  for (std::size_t at = 0; at < text.size();) {
    std::size_t size = utf8::validSequence(text.substr(at));
    shown += size == 0 ? replacementSize : size;
    if (cut == std::string_view::npos && shown > maxBoxText - ellipsis.size()) cut = at;
    if (shown > maxBoxText) {
      std::string kept(text.substr(0, cut));
      kept += ellipsis;
      // Every system leaves a text holding a NUL out of its box; cut short, it is left out alike.
      if (kept.find('\0') == std::string::npos && text.find('\0', cut) != std::string_view::npos) kept += '\0';
      return kept;
    }
    at += size == 0 ? 1 : size;
  }
  return std::string(text);
}

// Each call blocks only its own thread, so notifications and failures may be open side by side.
void showDialog(std::string_view title, std::string_view message, dialogKind kind) {
  platform::showMessageBox(boxText(title), boxText(message), kind);
}

}  // namespace hv
