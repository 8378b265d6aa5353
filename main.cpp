#include <string>
#include <vector>

#include "dispatch.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  hv::platform::prepareProcess();
  std::vector<std::string> args = hv::platform::commandLineArguments(argc, argv);
  return hv::handleLink(args);
}
