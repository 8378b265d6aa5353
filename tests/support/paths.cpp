/*
 * Returns the build's source and binary directories, the built programs under the binary directory
 * and the two relay endpoints, each from a preprocessor macro.
 */
#include "support/paths.hpp"

namespace hv::test {

std::string sourceDir() { return HV_SOURCE_DIR; }
std::string binaryDir() { return HV_BINARY_DIR; }
std::string handlerExe() { return binaryDir() + "/hv-handler"; }
std::string relayStandinExe() { return binaryDir() + "/tools/hv-relay-standin"; }
std::string relayPrimary() { return HV_TEST_RELAY_PRIMARY; }
std::string relayFallback() { return HV_TEST_RELAY_FALLBACK; }

}  // namespace hv::test
