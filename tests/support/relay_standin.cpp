#include "support/relay_standin.hpp"

#include <memory>
#include <thread>

#include "support/paths.hpp"

namespace hv::test {

namespace {

using Clock = std::chrono::steady_clock;

// The stand-in's exit status when a port is taken.
constexpr int portTaken = 3;

// The last return covers values that the switch does not name, and gives the good certificate for
// them.
std::string certBaseName(ServerCert which) {
  switch (which) {
    case ServerCert::good: return "server";
    case ServerCert::rsa: return "server-rsa";
    case ServerCert::wrongHost: return "wrong-host";
    case ServerCert::expired: return "expired";
    case ServerCert::untrusted: return "untrusted";
  }
  return "server";
}

}  // namespace

std::string TestCerts::cert(ServerCert which) const { return dir + "/" + certBaseName(which) + ".pem"; }
std::string TestCerts::key(ServerCert which) const { return dir + "/" + certBaseName(which) + ".key"; }

const TestCerts& testCerts() {
  // Both statics are made on the first call and kept until the process exits. If making the
  // certificates fails, the EXPECT records it, but the directory is still returned.
  static const std::unique_ptr<TempDir> dir = std::make_unique<TempDir>("hv-certs");
  static const TestCerts certs = [] {
    RunResult made = run(relayStandinExe(), {"--make-certs", dir->path()});
    EXPECT_EQ(made.status, 0) << "making the test certificates failed: " << made.err;
    return TestCerts{dir->path()};
  }();
  return certs;
}

RelayStandin::RelayStandin(StandinConfig config) : config_(std::move(config)) {}

testing::AssertionResult RelayStandin::start() {
  const TestCerts& certs = testCerts();
  std::vector<std::string> args;
  // Each endpoint gets a listen address, a certificate and a key, each written as "name=value".
  // For example, primary set to wrongHost gives "--cert primary=DIR/wrong-host.pem".
  for (auto [name, address] : {std::pair{"primary", relayPrimary()}, std::pair{"fallback", relayFallback()}}) {
    auto which = config_.certs.contains(name) ? config_.certs.at(name) : ServerCert::good;
    args.insert(args.end(), {"--listen", std::string(name) + "=" + address,
                             "--cert", std::string(name) + "=" + certs.cert(which),
                             "--key", std::string(name) + "=" + certs.key(which)});
  }
  for (const auto& token : config_.tokens) args.insert(args.end(), {"--token", token});
  for (const auto& fault : config_.faults) args.insert(args.end(), {"--fault", fault});
  for (const auto& injection : config_.injections) args.insert(args.end(), {"--inject", injection});
  args.insert(args.end(), config_.extraArgs.begin(), config_.extraArgs.end());

  // Another test run on this machine may hold the build's relay ports for a while.
  auto giveUp = Clock::now() + 60s;
  // Each try needs a fresh Child because the previous one has exited. If "ready" does not come
  // within 10s, the loop waits up to 5s for the exit. It retries after 500ms only when the exit
  // status is portTaken and the 60s deadline has not passed. In any other case it stops the child
  // and fails.
  while (true) {
    child_ = std::make_unique<Child>();
    bool started = config_.launcher.empty() ? child_->start(relayStandinExe(), args) : startLaunched(args);
    if (!started) return testing::AssertionFailure() << child_->error();
    auto ready = child_->waitForLine([](std::string_view line) { return line == "ready"; }, 10s, 0, &firstEvent_);
    if (ready) {
      // waitForLine is handed &firstEvent_ for the matched line's position, and the increment
      // moves it one line further, past "ready".
      ++firstEvent_;
      return testing::AssertionSuccess();
    }
    auto status = child_->waitExit(5s);
    if (status != portTaken || Clock::now() >= giveUp) {
      child_->stop();
      return testing::AssertionFailure() << "the relay stand-in did not get ready (exit status "
                                         << (status ? std::to_string(*status) : "none") << ")";
    }
    std::this_thread::sleep_for(500ms);
  }
}

bool RelayStandin::startLaunched(const std::vector<std::string>& args) {
  std::vector<std::string> words(config_.launcher.begin() + 1, config_.launcher.end());
  words.push_back(relayStandinExe());
  words.insert(words.end(), args.begin(), args.end());
  return child_->start(config_.launcher.front(), words);
}

void RelayStandin::stop() { child_->stop(); }

Environment RelayStandin::handlerEnvironment() const {
  Environment env;
  // SSL_CERT_FILE points OpenSSL at the test CA. SSL_CERT_DIR is unset so that no certificate
  // directory adds further trust.
  env.set["SSL_CERT_FILE"] = testCerts().ca();
  env.unset = {"DISPLAY", "WAYLAND_DISPLAY", "SSL_CERT_DIR"};
  return env;
}

std::vector<std::string> RelayStandin::events() const {
  auto lines = child_->lines();
  // Before start, or before any line has come after "ready", the list is empty.
  if (firstEvent_ >= lines.size()) return {};
  return {lines.begin() + static_cast<std::ptrdiff_t>(firstEvent_), lines.end()};
}

std::optional<std::string> RelayStandin::waitFor(std::string_view prefix, std::chrono::milliseconds limit) {
  // The search begins at firstEvent_, so lines printed during start-up never match.
  return child_->waitForLine([prefix](std::string_view line) { return line.starts_with(prefix); }, limit,
                            firstEvent_);
}

// Waits until the total line count stays the same for one `quiet` interval, giving up after 10s,
// and then counts the matching events. For example, with counts 5, 7, 7 it stops after the second
// sleep.
std::size_t RelayStandin::settledCount(std::string_view prefix, std::chrono::milliseconds quiet) {
  auto giveUp = Clock::now() + 10s;
  std::size_t seen = child_->lines().size();
  while (Clock::now() < giveUp) {
    std::this_thread::sleep_for(quiet);
    std::size_t now = child_->lines().size();
    if (now == seen) break;
    seen = now;
  }
  std::size_t count = 0;
  for (const auto& line : events()) count += line.starts_with(prefix);
  return count;
}

}  // namespace hv::test
