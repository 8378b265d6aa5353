#include <string>
#include <vector>

#include "link/dispatch.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  hv::platform::prepareProcess();
  std::vector<std::string> args = hv::platform::commandLineArguments(argc, argv);
  // The link carries the access token: keep our copy, and take it out of the process list.
  hv::platform::hideCommandLineArguments(argc, argv);
  // The one place the process ends. A tunnel's threads may still be winding down, so nothing is
  // torn down behind them.
  hv::platform::exitProcess(hv::handleLink(args));
}
