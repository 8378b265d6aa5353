#pragma once
// What the stand-in is told on its command line: endpoints, the token table, and the faults each
// endpoint plays.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace standin {

// What a token grants: the protocol the query answers, and where its tunnel leads. The target is
// "HOST:PORT", or one of the built-in services "echo" (the default) and "discard".
struct Grant {
  std::string protocol;
  std::string target = "echo";
};

// A frame the stand-in slips into a tunnel once, toward the program.
struct Injection {
  enum class Trigger {
    afterMs,           // this long after the tunnel opened
    afterBytesToProgram,    // exactly after this many data bytes went to the program
    afterBytesFromProgram,  // once this many data bytes came from the program
  };
  Trigger trigger = Trigger::afterMs;
  std::uint64_t amount = 0;
  std::uint8_t type = 1;
  std::size_t count = 1;  // the same frame this many times, back to back in one write
  std::string payload;
};

struct Faults {
  bool refuse = false;       // don't listen at all: connections are refused
  bool stallTls = false;     // accept TCP, never answer the TLS handshake
  bool hangUp = false;       // accept TCP and close it at once, before any TLS
  bool closeQuery = false;   // close the protocol query's connection without answering
  std::optional<std::size_t> answerHeaderBytes;  // close after this many bytes of the answer
  std::chrono::milliseconds answerDelay{0};
  // Close a connection whose first frame has not come this long after its TLS handshake, as a
  // relay that drops idle connections does; 0 = never.
  std::chrono::milliseconds idleClose{0};
  std::uint8_t answerType = 0;
  std::optional<std::uint64_t> resetAfter;  // tunnel: TCP reset after this many bytes to the program
  std::vector<Injection> injections;
  // TLS restrictions ("1", "1.1", "1.2", "1.3"; OpenSSL cipher lists). Setting any of them also
  // lowers OpenSSL's security level so old versions and weak suites can be offered at all.
  std::string tlsMin, tlsMax, ciphers, ciphersuites;
};

struct EndpointConfig {
  std::string name;  // "primary", "fallback", ...: the first word of its event lines
  std::string host;  // "localhost" means both 127.0.0.1 and ::1
  std::uint16_t port = 0;
  std::string certFile, keyFile;
  Faults faults;
};

struct Options {
  std::vector<EndpointConfig> endpoints;
  std::map<std::string, Grant, std::less<>> tokens;
  std::size_t framePayload = 16384;  // largest payload of a frame toward the program
  std::string makeCertsDir;          // when set: write the test PKI there and exit
};

extern const char* const usage;

hv::Result<Options> parseOptions(const std::vector<std::string>& args);

}  // namespace standin
