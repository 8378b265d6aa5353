#include "launch.hpp"

#include <array>
#include <string>

#include "platform/process.hpp"

namespace hv {

namespace {

// The Remote Desktop client and the opener of URLs on each desktop.
#if defined(_WIN32)
constexpr std::string_view remoteDesktopClient = "mstsc.exe";
#else
constexpr std::string_view remoteDesktopClient = "xfreerdp";
#endif

}  // namespace

Result<> launchClient(std::string_view protocol, int port) {
  std::string address = "127.0.0.1:" + std::to_string(port);
  if (protocol == "rdp") {
    std::array<std::string, 1> args{"/v:" + address};
    return platform::startProcess(remoteDesktopClient, args);
  }
  return openURL(std::string(protocol) + "://" + address);
}

Result<> openURL(const std::string& url) {
#if defined(_WIN32)
  // The empty argument is start's window title, so the URL is never taken for one.
  std::array<std::string, 4> args{"/C", "start", "", url};
  return platform::startProcess("cmd", args);
#elif defined(__APPLE__)
  std::array<std::string, 1> args{url};
  return platform::startProcess("open", args);
#else
  std::array<std::string, 1> args{url};
  return platform::startProcess("xdg-open", args);
#endif
}

}  // namespace hv
