#pragma once
// The relay stand-in as a test fixture: started on the endpoints this build's program dials, with
// a token table and faults per endpoint, its event lines readable while it runs.
//
//   RelayStandin relay({.tokens = {"abc=ssh"}, .certs = {{"primary", ServerCert::wrongHost}}});
//   ASSERT_TRUE(relay.start());
//   RunResult r = run(handlerExe(), {"hv://abc"}, relay.handlerEnvironment());
//   EXPECT_TRUE(relay.waitFor("fallback query token=abc answer=ssh"));

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace hv::test {

// The certificate an endpoint presents.
enum class ServerCert {
  good,       // localhost, 127.0.0.1 and ::1, from the trusted test CA
  rsa,        // the same with an RSA key
  wrongHost,  // another host name only
  expired,
  untrusted,  // the right names from a CA the program does not trust
};

// The test PKI, made once per test binary in a temporary directory.
struct TestCerts {
  std::string dir;
  std::string ca() const { return dir + "/ca.pem"; }
  std::string cert(ServerCert which) const;
  std::string key(ServerCert which) const;
};
const TestCerts& testCerts();

struct StandinConfig {
  std::vector<std::string> tokens;             // "TOKEN=PROTOCOL[,target=HOST:PORT|echo|discard]"
  std::map<std::string, ServerCert> certs;     // by endpoint ("primary", "fallback"); default good
  std::vector<std::string> faults;             // "primary:refuse", "fallback:answer-delay-ms=500"
  std::vector<std::string> injections;         // "primary:ms=100:1:{\"title\":\"T\"}"
  std::vector<std::string> extraArgs;
  std::vector<std::string> launcher;           // words before the stand-in ("ip netns exec NAME")
};

class RelayStandin {
 public:
  explicit RelayStandin(StandinConfig config = {});

  // Starts the stand-in and waits for "ready"; waits for the ports while another run holds them.
  testing::AssertionResult start();
  void stop();

  // The environment the program runs in against this stand-in: it trusts the test CA and has no
  // display, so its message boxes become lines on standard error.
  Environment handlerEnvironment() const;

  // Event lines so far, without the start-up lines before "ready".
  std::vector<std::string> events() const;
  // The first event starting with `prefix`, waiting up to `limit` for it.
  std::optional<std::string> waitFor(std::string_view prefix, std::chrono::milliseconds limit = 10s);
  // How many events start with `prefix`, once no new event has come for `quiet`.
  std::size_t settledCount(std::string_view prefix, std::chrono::milliseconds quiet = 300ms);

 private:
  bool startLaunched(const std::vector<std::string>& args);

  StandinConfig config_;
  std::unique_ptr<Child> child_ = std::make_unique<Child>();
  std::size_t firstEvent_ = 0;  // the line after "ready"
};

}  // namespace hv::test
