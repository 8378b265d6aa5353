#include <string>
#include <vector>

#include "link/dispatch.hpp"
#include "platform/proxy.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  hv::platform::prepareProcess();
  std::vector<std::string> args = hv::platform::commandLineArguments(argc, argv);
  // The link carries the access token: keep our copy, and take it out of the process list.
  hv::platform::hideCommandLineArguments(argc, argv);
  int status = 0;
  if (hv::platform::isProxyLookup(args)) {
    // A link's process started this one to read the desktop's proxy setting, which may hang: it
    // does that alone, and is killed at the lookup's limit.
    status = hv::platform::runProxyLookup(args);
  } else {
    hv::platform::lookUpProxiesWithThisProgram();
    status = hv::handleLink(args);
  }
  // The one place the process ends. A tunnel's threads may still be winding down, so nothing is
  // torn down behind them.
  hv::platform::exitProcess(status);
}
