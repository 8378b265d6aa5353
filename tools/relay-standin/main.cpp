// hv-relay-standin: plays the relay on loopback for tests, benchmarks and the demo.

#include <csignal>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "event_log.hpp"
#include "listener.hpp"
#include "make_certs.hpp"
#include "options.hpp"
#include "services.hpp"

namespace {

int complain(const std::string& message, int status) {
  std::fprintf(stderr, "hv-relay-standin: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is skipped.
  auto options = standin::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    // Bad arguments print the usage and end with status 2.
    std::fputs(standin::usage, stderr);
    return complain(options.error().message, 2);
  }
  // --make-certs writes the PKI and exits without listening.
  if (!options->makeCertsDir.empty()) {
    auto made = standin::makeCerts(options->makeCertsDir);
    return made ? 0 : complain(made.error().message, 1);
  }

  // Concurrency hint 1: everything runs on this one thread inside io.run().
  boost::asio::io_context io(1);
  standin::Services services(io);
  if (auto opened = services.open(); !opened) return complain(opened.error().message, 1);

  // A list never moves its elements, and each listener's pending accepts hold its address.
  std::list<standin::Listener> listeners;
  for (const auto& endpoint : options->endpoints) {
    // A refused endpoint gets no socket, so connections to its port find nothing listening.
    if (endpoint.faults.refuse) {
      standin::event(endpoint.name, "refusing");
      continue;
    }
    auto& listener = listeners.emplace_back(io, endpoint, *options, services);
    // Status 3 tells a test that a port was taken, so it can wait and try again.
    if (auto opened = listener.open(); !opened) return complain(opened.error().message, 3);
  }

  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&io](boost::system::error_code, int) { io.stop(); });
  // Printed only after every endpoint is listening, so tests can wait for it.
  standin::event("ready");
  // Returns once a signal has stopped the context.
  io.run();
  standin::event("stopped");
  return 0;
}
