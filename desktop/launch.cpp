/*
 * Starts the user's client for a tunnel's loopback port and, for xfreerdp, reports a failed
 * connection or logon from its exit status. launchClient picks one path per protocol from the
 * LaunchParts hooks; only the watched xfreerdp path yields a ClientWatch that owns a child. That
 * watch's thread waits for the child's end and logs it. It then looks the status up in
 * xfreerdpFailures through clientFailure and shows clientFailureText in a box on a match.
 * Destroying or reassigning the watch stops the waiting and joins the thread.
 */
#include "desktop/launch.hpp"

#include <array>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "platform/terminal_client.hpp"

namespace hv {

namespace {

// One documented exit status and the sentence the failure box gives for it; the table is searched
// in order.
struct StatusMeaning {
  int status;
  std::string_view meaning;
};

// xfreerdp's exit statuses (FreeRDP 2.11, enum XF_EXIT_CODE in client/X11/xf_client.h) that stand
// for a connection or a login that failed. Left out: ends the user or the server chose (1-3, 5,
// 11, 145), the licence set (16-26), out of memory (6, 129), our own arguments (128), and protocol
// errors (130), which a session that was up can end with too.
constexpr std::array xfreerdpFailures{
    StatusMeaning{4, "the logon timed out"},
    StatusMeaning{7, "the server denied the connection"},
    StatusMeaning{8, "the server denied the connection (FIPS)"},
    StatusMeaning{9, "the user lacks the privileges to log on"},
    StatusMeaning{10, "the server asks for fresh credentials"},
    StatusMeaning{131, "the connection failed"},
    StatusMeaning{132, "authentication failed"},
    StatusMeaning{133, "security negotiation failed"},
    StatusMeaning{134, "the logon failed"},
    StatusMeaning{135, "the account is locked out"},
    StatusMeaning{136, "the connection failed before it began"},
    StatusMeaning{137, "the connection failed"},
    StatusMeaning{138, "the session failed to start after connecting"},
    StatusMeaning{139, "the server's name could not be resolved"},
    StatusMeaning{140, "the server's name was not found"},
    StatusMeaning{141, "the connection failed"},
    StatusMeaning{142, "the MCS connection failed"},
    StatusMeaning{143, "the TLS connection failed"},
    StatusMeaning{144, "insufficient privileges"},
    StatusMeaning{147, "the connection was lost while connecting"},
    StatusMeaning{148, "the password has expired"},
    StatusMeaning{149, "the password must be changed"},
    StatusMeaning{150, "the Kerberos KDC is unreachable"},
    StatusMeaning{151, "the account is disabled"},
    StatusMeaning{152, "the password has expired"},
    StatusMeaning{153, "the client's certificate was revoked"},
    StatusMeaning{154, "the password is wrong"},
    StatusMeaning{155, "access was denied"},
    StatusMeaning{156, "an account restriction forbids the logon"},
    StatusMeaning{157, "the account has expired"},
    StatusMeaning{158, "the logon type is not granted"},
    StatusMeaning{159, "credentials are missing"},
};

// The name a program goes by, without its folder.
std::string_view baseName(std::string_view program) {
  // Both slash kinds count: "/usr/bin/xfreerdp" gives "xfreerdp", and
  // "C:\Windows\System32\mstsc.exe" gives "mstsc.exe".
  auto slash = program.find_last_of("/\\");
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

}  // namespace

// mstsc.exe documents no exit statuses: it says what went wrong in its own window.
bool clientStatusesDocumented(std::string_view program) { return baseName(program) == "xfreerdp"; }

// Only a program whose base name is exactly xfreerdp has meanings. Status 132 gives
// "authentication failed"; status 1, or any status of mstsc.exe, gives nothing.
std::optional<std::string_view> clientFailure(std::string_view program, int status) {
  if (!clientStatusesDocumented(program)) return std::nullopt;
  for (const StatusMeaning& entry : xfreerdpFailures) {
    if (entry.status == status) return entry.meaning;
  }
  return std::nullopt;
}

std::string clientFailureText(std::string_view program, const platform::ChildEnd& end, std::string_view meaning) {
  // Example: "xfreerdp ended with status 132: authentication failed.", then the last error line,
  // if any, on a line of its own.
  std::string text = std::string(baseName(program)) + " ended with status " + std::to_string(end.status) + ": " +
                     std::string(meaning) + ".";
  if (!end.lastErrorLine.empty()) text += "\nLast error output: " + end.lastErrorLine;
  // Status 143 is the table's TLS failure, which gets an extra hint.
  if (end.status == 143) {
    // What an unknown server certificate leads to when nobody can answer xfreerdp's question.
    text += "\nxfreerdp asks about a server certificate it does not know only on a terminal. A Remote Desktop "
            "client registered for rdp: addresses, such as Remmina with its RDP plugin, asks in a window.";
  }
  return text;
}

ClientWatch::ClientWatch(std::unique_ptr<platform::WatchedChild> child, std::string program, ShowDialog show)
    : child_(std::move(child)) {
  // The thread holds a raw pointer to the child, not child_. Moving the ClientWatch moves the
  // owning pointer but not the child, and stop joins the thread before any owner lets the child
  // go.
  watcher_ = std::jthread([child = child_.get(), program = std::move(program), show = std::move(show)] {
    std::optional<platform::ChildEnd> end = child->waitForEnd();
    if (!end) return;
    // An end by signal is logged and never shown.
    if (end->signal != 0) {
      HV_LOG("Client", program, "ended by signal", end->signal);
      return;
    }
    HV_LOG("Client", program, "ended with status", end->status);
    auto meaning = clientFailure(program, end->status);
    // The box runs on this thread, so a stop that joins it waits until the user dismisses the box.
    if (meaning) show("Tunnel Error", clientFailureText(program, *end, *meaning), dialogKind::error);
  });
}

ClientWatch& ClientWatch::operator=(ClientWatch&& other) noexcept {
  if (this != &other) {
    // The old watcher is joined before its child is replaced, because that thread still reads the
    // child through its raw pointer.
    stop();
    child_ = std::move(other.child_);
    watcher_ = std::move(other.watcher_);
  }
  return *this;
}

ClientWatch::~ClientWatch() { stop(); }

void ClientWatch::stop() {
  // stopWatching comes first so that the join does not wait for the client to end. An empty or
  // moved-from watch has neither, and stop does nothing.
  if (child_) child_->stopWatching();
  if (watcher_.joinable()) watcher_.join();
}

Result<ClientWatch> launchClient(std::string_view protocol, int port) { return launchClient(protocol, port, {}); }

Result<ClientWatch> launchClient(std::string_view protocol, int port, const LaunchParts& parts) {
  std::string address = "127.0.0.1:" + std::to_string(port);
  if (protocol == "rdp" && !parts.desktopOpensRemoteDesktop()) {
    std::array<std::string, 1> args{"/v:" + address};
    // A client with no documented statuses, such as mstsc.exe, gets an empty ClientWatch whose
    // destruction waits for nothing.
    if (!clientStatusesDocumented(parts.remoteDesktopClient)) {
      // Nothing its end could tell: started as every other client, never waited for.
      if (auto started = parts.start(parts.remoteDesktopClient, args); !started) {
        return std::unexpected(started.error());
      }
      return ClientWatch{};
    }
    auto child = parts.startWatched(parts.remoteDesktopClient, args);
    if (!child) return std::unexpected(child.error());
    // remoteDesktopClient is a view, so its text is copied into the string the watcher keeps.
    return ClientWatch(std::move(*child), std::string(parts.remoteDesktopClient), parts.show);
  }
  // A terminal protocol without a desktop handler runs in a terminal; with a handler, it falls
  // through to the opener below.
  if (platform::isTerminalClient(protocol) && !parts.desktopHandles(protocol)) {
    HV_LOG("The desktop has no handler for " + std::string(protocol) + ": addresses: a terminal runs the client");
    if (auto started = parts.startInTerminal(protocol, port); !started) return std::unexpected(started.error());
    return ClientWatch{};
  }
  if (auto opened = parts.open(std::string(protocol) + "://" + address); !opened) {
    return std::unexpected(opened.error());
  }
  return ClientWatch{};
}

// Goes straight to the platform opener, without LaunchParts.
Result<> openURL(const std::string& url) { return platform::openWithDesktop(url); }

}  // namespace hv
