#pragma once
// Where the tests find the built programs and the endpoints this build's program dials.

#include <string>

namespace hv::test {

std::string sourceDir();
std::string binaryDir();
std::string handlerExe();        // the built hv-handler
std::string relayStandinExe();   // the built relay stand-in
std::string relayPrimary();      // "host:port" the program dials first
std::string relayFallback();     // "host:port" it fails over to

}  // namespace hv::test
