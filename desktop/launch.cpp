#include "desktop/launch.hpp"

#include <array>
#include <string>

#include "platform/process.hpp"

namespace hv {

Result<> launchClient(std::string_view protocol, int port) {
  std::string address = "127.0.0.1:" + std::to_string(port);
  if (protocol == "rdp") {
    std::array<std::string, 1> args{"/v:" + address};
    return platform::startProcess(platform::remoteDesktopClient(), args);
  }
  return openURL(std::string(protocol) + "://" + address);
}

Result<> openURL(const std::string& url) { return platform::openWithDesktop(url); }

}  // namespace hv
