/*
 * Builds a throwaway network for one test out of two namespaces and a veth pair, by running ip,
 * sysctl and iptables commands, and removes it by deleting both namespaces. The constructor lists
 * every command in order and then runs them one by one, stopping at the first failure and keeping
 * its message in made_. Inside moves the calling thread into the program's namespace and back
 * again. blackHole adds or removes DROP rules on both ends of the pair. Every name carries the
 * process id, so test binaries running at the same time do not collide.
 */
#include "support/relay_route.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace hv::test {

namespace {

constexpr const char* programAddress = "10.213.0.2";
constexpr const char* relayAddress = "10.213.0.1";

std::string portOf(const std::string& hostPort) { return hostPort.substr(hostPort.rfind(':') + 1); }

// Runs one command with a 10-second limit. On a nonzero status, the failure message holds the
// whole command line, the status and standard error, so made() and blackHole say which step broke.
testing::AssertionResult ran(const std::vector<std::string>& words) {
  RunResult r = run(words.front(), {words.begin() + 1, words.end()}, {}, 10s);
  if (r.status == 0) return testing::AssertionSuccess();
  std::string line;
  for (const auto& word : words) line += word + " ";
  return testing::AssertionFailure() << line << "failed (" << r.status << "): " << r.err;
}

}  // namespace

RelayRoute::RelayRoute() {
  std::string id = std::to_string(::getpid());
  program_ = "hv-prog-" + id;
  relay_ = "hv-relay-" + id;
  // The link names are kept short because Linux limits interface names to 15 characters: "hvp"
  // plus a process id fits.
  programLink_ = "hvp" + id;
  relayLink_ = "hvr" + id;
  // The order matters: both namespaces must exist before the veth pair can be created with one end
  // in each.
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", program_},
      {"ip", "netns", "add", relay_},
      {"ip", "link", "add", programLink_, "netns", program_, "type", "veth", "peer", "name", relayLink_, "netns",
       relay_},
      {"ip", "-n", program_, "addr", "add", std::string(programAddress) + "/30", "dev", programLink_},
      {"ip", "-n", relay_, "addr", "add", std::string(relayAddress) + "/30", "dev", relayLink_},
  };
  for (const auto& side : {program_, relay_}) {
    steps.push_back({"ip", "-n", side, "link", "set", "lo", "up"});
    // Loopback addresses may be translated to and from the pair's.
    steps.push_back({"ip", "netns", "exec", side, "sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1"});
  }
  steps.push_back({"ip", "-n", program_, "link", "set", programLink_, "up"});
  steps.push_back({"ip", "-n", relay_, "link", "set", relayLink_, "up"});
  steps.push_back({"ip", "netns", "exec", program_, "iptables", "-t", "nat", "-A", "POSTROUTING", "-o", programLink_,
                   "-j", "MASQUERADE"});
  for (const auto& port : {portOf(relayPrimary()), portOf(relayFallback())}) {
    steps.push_back({"ip", "netns", "exec", program_, "iptables", "-t", "nat", "-A", "OUTPUT", "-d", "127.0.0.1",
                     "-p", "tcp", "--dport", port, "-j", "DNAT", "--to-destination", relayAddress});
    steps.push_back({"ip", "netns", "exec", relay_, "iptables", "-t", "nat", "-A", "PREROUTING", "-i", relayLink_,
                     "-p", "tcp", "--dport", port, "-j", "DNAT", "--to-destination", "127.0.0.1"});
  }
  // When a step fails, made_ keeps that step's failure and the rest are skipped. The destructor
  // still deletes whatever namespaces exist.
  for (const auto& step : steps) {
    made_ = ran(step);
    if (!made_) return;
  }
}

RelayRoute::~RelayRoute() {
  // The pair goes with either namespace.
  run("ip", {"netns", "del", program_});
  run("ip", {"netns", "del", relay_});
}

testing::AssertionResult RelayRoute::made() const { return made_; }

std::vector<std::string> RelayRoute::relaySide() const { return {"ip", "netns", "exec", relay_}; }

// Always closes `target`. It first opens the thread's current namespace so the destructor can
// return to it. If either descriptor is invalid or setns fails, entered_ stays false and the
// thread does not move.
RelayRoute::Inside::Inside(int target) {
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  entered_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

RelayRoute::Inside::~Inside() {
  // Returns only if the move in happened. Because /proc/thread-self is per thread, only this
  // thread is moved back.
  if (entered_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
}

RelayRoute::Inside RelayRoute::enterProgramSide() const {
  // `ip netns add` leaves a handle for the namespace under /var/run/netns. If opening it fails, -1
  // reaches Inside, and entered() is then false.
  return Inside(::open(("/var/run/netns/" + program_).c_str(), O_RDONLY | O_CLOEXEC));
}

testing::AssertionResult RelayRoute::blackHole(bool on) const {
  // -I puts the DROP rule at the head of INPUT, ahead of any other rule. -D removes one matching
  // rule, so turning it on twice needs two calls to turn it off.
  const char* verb = on ? "-I" : "-D";
  for (const auto& [side, link] : {std::pair{program_, programLink_}, std::pair{relay_, relayLink_}}) {
    if (auto done = ran({"ip", "netns", "exec", side, "iptables", verb, "INPUT", "-i", link, "-j", "DROP"}); !done) {
      return done;
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace hv::test
