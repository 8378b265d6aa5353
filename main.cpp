#include <string>
#include <vector>

#include "dispatch.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  hv::platform::prepareProcess();
  std::vector<std::string> args = hv::platform::commandLineArguments(argc, argv);
  // The link carries the access token: keep our copy, and take it out of the process list.
  hv::platform::hideCommandLineArguments(argc, argv);
  return hv::handleLink(args);
}
