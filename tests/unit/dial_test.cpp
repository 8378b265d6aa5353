// Endpoint failover over in-memory doubles, and one real attempt (resolution, the race between
// address families, the time limit, TLS) against loopback listeners.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certs/test_ca.hpp"
#include "certs/tls_server.hpp"
#include "relay/attempt.hpp"
#include "relay/dial_table.hpp"
#include "support/memory_stream.hpp"
#include "support/paths.hpp"
#include "support/trusted_ca.hpp"

namespace hv::relay {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using tcp = boost::asio::ip::tcp;

// Fixed "now" that every clock double returns. Hold-off deadlines in the cases are written
// relative to it, and a primary that failed is expected to be held off until t0 + 600, ten minutes
// later.
constexpr std::int64_t t0 = 1'800'000'000;

// An endpoint as an attempt is given it: host and port, each as the table holds it.
using Target = std::pair<std::string, std::string>;

// Answers each endpoint from a script of outcomes (missing entries fail) and records the calls.
struct ScriptedRelays {
  // For each endpoint, the answers still to give: true connects and false refuses. Each attempt
  // uses up one entry.
  std::map<Target, std::deque<bool>> outcomes;
  // Every endpoint a dial asked for, in call order, so it can be compared with the expected
  // sequence.
  std::vector<Target> attempted;

  // The returned function captures this, so the ScriptedRelays must outlive every dial that uses
  // it.
  AttemptFunction attempt() {
    return [this](const relayEndpoint& endpoint) -> Result<std::unique_ptr<Connection>> {
      Target target{endpoint.host, endpoint.port};
      attempted.push_back(target);
      // operator[] creates an empty queue for an endpoint that has no script, and an empty queue
      // refuses. Example: {false, true} gives a refusal, then a connection, then refusals from
      // then on.
      auto& script = outcomes[target];
      bool answers = !script.empty() && script.front();
      if (!script.empty()) script.pop_front();
      if (!answers) return fail("connection refused");
      return std::make_unique<test::MemoryStream>();
    };
  }
};

// The primary is a host name and the fallback an IPv6 literal. The two arguments are their
// retryAfter deadlines, and 0 leaves an endpoint free to be tried at once.
void makeTable(EndpointTable& table, std::int64_t primaryRetry = 0, std::int64_t fallbackRetry = 0) {
  table.endpoints = {relayEndpoint{"relay.example", "5003", primaryRetry},
                     relayEndpoint{"2001:db8::1", "443", fallbackRetry}};
}

// The fallback's IPv6 literal reaches the attempt as it is, without the brackets of an address.
const Target P{"relay.example", "5003"};
const Target F{"2001:db8::1", "443"};

TEST(Dial, FailoverAndHoldOff) {
  struct Case {
    const char* name;
    std::int64_t retryBefore[2];
    std::deque<bool> primary, fallback;
    std::vector<Target> attempts;
    bool connects;
    std::int64_t retryAfter[2];
  };
  // The rows show these rules. Each endpoint gets two attempts. The primary is held off until t0 +
  // 600 only when it failed and the fallback then answered. A deadline equal to t0 is already
  // over. A successful primary clears its own deadline (t0 - 1 becomes 0). A dial that connects
  // nowhere leaves both deadlines at 0, even those set by other dials.
  const Case cases[] = {
      {"primary answers", {0, 0}, {true}, {}, {P}, true, {0, 0}},
      {"primary answers the second attempt", {0, 0}, {false, true}, {}, {P, P}, true, {0, 0}},
      {"primary refuses twice, fallback answers", {0, 0}, {false, false}, {true}, {P, P, F}, true,
       {t0 + 600, 0}},
      {"both fail", {0, 0}, {}, {}, {P, P, F, F}, false, {0, 0}},
      {"primary held off", {t0 + 10, 0}, {true}, {true}, {F}, true, {t0 + 10, 0}},
      {"primary held off, fallback fails", {t0 + 10, 0}, {true}, {}, {F, F}, false, {0, 0}},
      {"both held off by other dials", {t0 + 10, t0 + 20}, {true}, {true}, {}, false, {0, 0}},
      {"hold-off over at its second", {t0, 0}, {true}, {}, {P}, true, {0, 0}},
      {"fallback held off, primary answers", {0, t0 + 5}, {true}, {}, {P}, true, {0, t0 + 5}},
      {"primary answers after its hold-off ended", {t0 - 1, 0}, {true}, {}, {P}, true, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointTable table;
    makeTable(table, c.retryBefore[0], c.retryBefore[1]);
    // Each case builds fresh queues and an empty attempt list, so no script carries over between
    // cases.
    ScriptedRelays relays{{{P, c.primary}, {F, c.fallback}}, {}};
    // The clock double always returns t0, so every deadline a case sets or checks is measured
    // against that one instant.
    auto conn = dialWith(table, relays.attempt(), [] { return t0; });
    EXPECT_EQ(relays.attempted, c.attempts);
    ASSERT_EQ(conn.has_value(), c.connects);
    if (!c.connects) {
      EXPECT_EQ(conn.error().message, "unable to connect");
    }
    EXPECT_EQ(table.endpoints[0].retryAfter, c.retryAfter[0]);
    EXPECT_EQ(table.endpoints[1].retryAfter, c.retryAfter[1]);
  }
}

// Three dials share one table while the clock moves. At t0 + 599 the primary is still skipped. At
// t0 + 600 its deadline is reached, so it is tried again, and the third scripted answer (true)
// clears retryAfter to 0.
TEST(Dial, LaterDialsSkipTheFailedPrimaryForTenMinutes) {
  EndpointTable table;
  makeTable(table);
  ScriptedRelays relays{{{P, {false, false, true}}, {F, {true, true, true}}}, {}};
  std::int64_t now = t0;
  auto clock = [&] { return now; };

  ASSERT_TRUE(dialWith(table, relays.attempt(), clock));
  EXPECT_EQ(relays.attempted, (std::vector<Target>{P, P, F}));

  now = t0 + 599;
  relays.attempted.clear();
  ASSERT_TRUE(dialWith(table, relays.attempt(), clock));
  EXPECT_EQ(relays.attempted, (std::vector<Target>{F}));

  now = t0 + 600;
  relays.attempted.clear();
  ASSERT_TRUE(dialWith(table, relays.attempt(), clock));
  EXPECT_EQ(relays.attempted, (std::vector<Target>{P}));
  EXPECT_EQ(table.endpoints[0].retryAfter, 0);
}

// A dial ahead (the spare, which nobody waits for yet) beside full dials (the query's, a
// tunnel's), in one process: the dial ahead makes one attempt, to the endpoint the full dial tries
// first, and once such an attempt has failed only to an endpoint that a dial last reached.
TEST(Dial, DialingAheadAddsAtMostOneAttemptOnAnEndpointNotKnownToAnswer) {
  // "ahead" uses dialAheadWith and "full" uses dialWith. Both act on the same table within a case.
  enum Kind { ahead, full };
  struct Step {
    Kind kind;
    std::vector<Target> attempts;
    const char* error;  // nullptr when it connects
  };
  struct Case {
    const char* name;
    std::int64_t retryBefore[2];
    std::deque<bool> primary, fallback;
    std::vector<Step> steps;
    std::int64_t retryAfter[2];
  };
  // The text a dial gives when it attempted endpoints and none answered.
  const char* unable = "unable to connect";
  // The text a dial ahead gives when it makes no attempt at all.
  const char* unknown = "no relay endpoint is known to answer";
  // Trace of the second row. The first dial ahead fails on P. The next dial ahead returns
  // "unknown" without any attempt. The full dial tries P, P, F and reaches F. From then on each
  // dial ahead goes straight to F. The last row shows that a dial ahead skips held-off endpoints
  // just as a full dial does.
  const Case cases[] = {
      {"primary answers: every dial ahead goes to it",
       {0, 0}, {true, true, true}, {}, {{ahead, {P}, nullptr}, {full, {P}, nullptr}, {ahead, {P}, nullptr}}, {0, 0}},
      {"primary fails: no more dials ahead until the query reaches the fallback",
       {0, 0}, {}, {true, true, true}, {{ahead, {P}, unable}, {ahead, {}, unknown}, {full, {P, P, F}, nullptr},
        {ahead, {F}, nullptr}, {ahead, {F}, nullptr}}, {t0 + 600, 0}},
      {"both fail: one attempt ahead beside the query's four",
       {0, 0}, {}, {}, {{ahead, {P}, unable}, {full, {P, P, F, F}, unable}, {ahead, {}, unknown}}, {0, 0}},
      {"the query held the primary off first: the dial ahead goes where the query went",
       {t0 + 10, 0}, {true}, {false}, {{ahead, {F}, unable}, {ahead, {}, unknown}}, {t0 + 10, 0}},
      {"a reached endpoint that fails its attempt ahead is left to the full dials",
       {0, 0}, {true, false, true, true}, {}, {{full, {P}, nullptr}, {ahead, {P}, unable}, {ahead, {}, unknown},
        {full, {P}, nullptr}, {ahead, {P}, nullptr}}, {0, 0}},
      {"a failed attempt ahead holds nothing off",
       {0, 0}, {false, true}, {}, {{ahead, {P}, unable}, {full, {P}, nullptr}}, {0, 0}},
      {"both held off: no attempt",
       {t0 + 10, t0 + 20}, {true}, {true}, {{ahead, {}, unknown}}, {t0 + 10, t0 + 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointTable table;
    makeTable(table, c.retryBefore[0], c.retryBefore[1]);
    ScriptedRelays relays{{{P, c.primary}, {F, c.fallback}}, {}};
    // All steps share one table and one script, so what a step leaves behind governs the next one.
    // That includes hold-offs, the endpoint last reached, and a failed attempt ahead.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + (step.kind == ahead ? ", ahead" : ", full"));
      relays.attempted.clear();
      // The clock stands still, so a hold-off set at t0 + 600 stays in force through every later
      // step.
      auto clock = [] { return t0; };
      auto conn = step.kind == ahead ? dialAheadWith(table, relays.attempt(), clock)
                                     : dialWith(table, relays.attempt(), clock);
      EXPECT_EQ(relays.attempted, step.attempts);
      ASSERT_EQ(conn.has_value(), step.error == nullptr);
      if (step.error) {
        EXPECT_EQ(conn.error().message, step.error);
      }
    }
    EXPECT_EQ(table.endpoints[0].retryAfter, c.retryAfter[0]);
    EXPECT_EQ(table.endpoints[1].retryAfter, c.retryAfter[1]);
  }
}

// The table's lock is not held while connecting: a dial whose attempt hangs does not stop another.
TEST(Dial, ConcurrentDialsDoNotWaitForEachOther) {
  // The first dial's attempt blocks until the second dial has finished. If a dial held the table's
  // lock while attempting, the second dial would wait on that lock and the two threads would wait
  // on each other for good.
  EndpointTable table;
  makeTable(table);
  std::promise<void> secondDone;
  auto released = secondDone.get_future().share();
  auto firstThread = std::this_thread::get_id();
  // Attempts are told apart by thread. On the second dial's thread they connect at once. On the
  // first thread they wait until the second dial is done and then refuse.
  AttemptFunction attempt = [&](const relayEndpoint&) -> Result<std::unique_ptr<Connection>> {
    if (std::this_thread::get_id() != firstThread) return std::make_unique<test::MemoryStream>();
    released.wait();
    return fail("connection refused");
  };
  auto second = std::async(std::launch::async, [&] {
    // Starts once the first dial is inside its attempt.
    std::this_thread::sleep_for(50ms);
    auto conn = dialWith(table, attempt, [] { return t0; });
    secondDone.set_value();
    return conn.has_value();
  });
  auto first = dialWith(table, attempt, [] { return t0; });
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  // Once released, the shared future stays ready, so the first dial's remaining attempts refuse at
  // once and it fails.
  EXPECT_FALSE(first);
}

// relayEndpoints() is the process-wide table, read under its own mutex. The expected addresses
// come from the test support's build settings.
TEST(Dial, BuiltInEndpointsComeFromTheBuild) {
  auto& table = relayEndpoints();
  std::lock_guard lock(table.mutex);
  EXPECT_EQ(joinHostPort(table.endpoints[0].host, table.endpoints[0].port), test::relayPrimary());
  EXPECT_EQ(joinHostPort(table.endpoints[1].host, table.endpoints[1].port), test::relayFallback());
  EXPECT_EQ(table.endpoints[0].retryAfter, 0);
  EXPECT_EQ(table.endpoints[1].retryAfter, 0);
}

// joinHostPort brackets any host that contains ':', and splitHostPort reverses it exactly for
// every case listed.
TEST(Address, JoinAndSplit) {
  struct Case {
    const char* host;
    const char* port;
    const char* address;
  };
  const Case cases[] = {
      {"relay.example", "5003", "relay.example:5003"},
      {"127.0.0.1", "443", "127.0.0.1:443"},
      {"2001:db8::1", "443", "[2001:db8::1]:443"},
      {"::1", "45003", "[::1]:45003"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinHostPort(c.host, c.port), c.address);
    auto parts = splitHostPort(c.address);
    ASSERT_TRUE(parts) << c.address;
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
  }
  // Refused: no port, a bare IPv6 literal whose colons cannot be split, brackets with no ":port"
  // after them, and an empty host or port.
  for (const char* bad : {"relay.example", "2001:db8::1", "[::1]", "[::1]443", "host:", ":443"}) {
    EXPECT_FALSE(splitHostPort(bad)) << bad;
  }
}

// ---- One real attempt on loopback ----

struct Socket {
  // An owned descriptor, where -1 means none. The declared move constructor removes copying, so
  // the descriptor is closed only once.
  int fd = -1;
  explicit Socket(int fd) : fd(fd) {}
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies the bound address into an asio endpoint. resize to the returned length keeps the IPv4 or
// IPv6 size right.
tcp::endpoint localEndpoint(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage, length);
  endpoint.resize(length);
  return endpoint;
}

// A listening socket; connections complete in its backlog without being accepted.
struct Listener {
  Socket socket;
  tcp::endpoint endpoint;
  std::vector<Socket> fillers;

  // An address containing ':' is taken as IPv6, and any other as IPv4. Binding to port 0 lets the
  // system choose a port, which is read back into endpoint.
  explicit Listener(const char* address, int backlog = 16)
      : socket(::socket(std::string_view(address).find(':') != std::string_view::npos ? AF_INET6 : AF_INET,
                        SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    tcp::endpoint wanted(boost::asio::ip::make_address(address), 0);
    EXPECT_EQ(::bind(socket.fd, wanted.data(), static_cast<socklen_t>(wanted.size())), 0) << address;
    EXPECT_EQ(::listen(socket.fd, backlog), 0);
    endpoint = localEndpoint(socket.fd);
  }

  // Fills the backlog so the system drops every further connection request unanswered.
  static Listener silent(const char* address) {
    // With a backlog of 0, the loop opens non-blocking connections until one has not completed
    // within 200 ms, which shows the queue is full. The fillers stay open for the listener's
    // lifetime so that it stays full.
    Listener listener(address, 0);
    for (int i = 0; i < 8; ++i) {
      Socket filler(::socket(listener.endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(filler.fd, listener.endpoint.data(), static_cast<socklen_t>(listener.endpoint.size()));
      pollfd wait{filler.fd, POLLOUT, 0};
      bool connected = ::poll(&wait, 1, 200) == 1;
      listener.fillers.push_back(std::move(filler));
      if (!connected) return listener;
    }
    ADD_FAILURE() << "the backlog of " << address << " never filled";
    return listener;
  }

  // Connections made to it so far (taken from the backlog).
  int acceptAll() {
    ::fcntl(socket.fd, F_SETFL, O_NONBLOCK);
    int count = 0;
    for (int fd; (fd = ::accept(socket.fd, nullptr, nullptr)) >= 0; ++count) ::close(fd);
    return count;
  }
};

// A port on which nothing listens: connecting is refused at once.
tcp::endpoint closedPort(const char* address) {
  // The port is bound and listening only while listener lives, so the returned endpoint names a
  // port that the system has just assigned and freed.
  Listener listener(address);
  return listener.endpoint;  // closed when the listener goes
}

struct RaceResult {
  Result<tcp::endpoint> remote;
  Clock::duration took;
};

// Runs connectFirst with one absolute deadline, limit after the start. It reports the peer that
// was connected, or the error, together with the time the race took.
RaceResult race(const std::vector<tcp::endpoint>& addresses, Clock::duration limit = 3s) {
  boost::asio::io_context io;
  auto started = Clock::now();
  auto socket = connectFirst(io, addresses, started + limit);
  // The placeholder error is overwritten on both branches below.
  RaceResult result{fail("not connected"), Clock::now() - started};
  if (socket) result.remote = socket->remote_endpoint();
  else result.remote = std::unexpected(socket.error());
  return result;
}

// The first address never answers (or refuses); the second one is open.
TEST(AttemptRace, WhoConnectsAndWhen) {
  struct Case {
    const char* name;
    const char* first;
    bool firstRefuses;
    const char* second;
    Clock::duration atLeast, below;
  };
  // First row: the IPv4 address starts 300 ms after the silent IPv6 one. Second row: a refusal
  // hands over at once. Third row: both addresses are IPv4, so they run in turn and the first
  // keeps 2 of the 3 s.
  const Case cases[] = {
      {"second family starts 300 ms after a silent first", "::1", false, "127.0.0.1", 300ms, 2s},
      {"refused first family hands over at once", "::1", true, "127.0.0.1", 0ms, 250ms},
      // An equal share of 3 s would be 1.5 s; the first address keeps its 2 s.
      {"one family in turn, at least 2 s each", "127.0.0.1", false, "127.0.0.2", 2s, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the silent case needs a listener to exist, and it must outlive race, so it is held in
    // an optional at loop scope.
    std::optional<Listener> silent;
    tcp::endpoint first;
    if (c.firstRefuses) {
      first = closedPort(c.first);
    } else {
      silent.emplace(Listener::silent(c.first));
      first = silent->endpoint;
    }
    Listener open(c.second);
    auto result = race({first, open.endpoint});
    ASSERT_TRUE(result.remote) << result.remote.error().message;
    EXPECT_EQ(*result.remote, open.endpoint);
    EXPECT_GE(result.took, c.atLeast);
    EXPECT_LT(result.took, c.below);
  }
}

// Both families listen, and the first address listed connects. The 400 ms wait is longer than the
// 300 ms stagger, so an IPv6 attempt started late would already sit in open6's backlog.
TEST(AttemptRace, FirstFamilyThatConnectsWinsAlone) {
  Listener open4("127.0.0.1");
  Listener open6("::1");
  auto result = race({open4.endpoint, open6.endpoint});
  ASSERT_TRUE(result.remote) << result.remote.error().message;
  EXPECT_EQ(*result.remote, open4.endpoint);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(open6.acceptAll(), 0) << "the second family was started although the first had connected";
}


testca::TlsServer echoServer() {
  return testca::TlsServer({.credentials = test::trustedTestCA().issue({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}})},
                           [](testca::ServerSession& session) { session.echo(); });
}

TEST(Attempt, ConnectsWithVerifiedTls) {
  auto server = echoServer();
  // A host name and an IP literal, so the certificate is matched once by DNS name and once by IP
  // address.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto conn = attemptConnection({host, std::to_string(server.port())});
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(writeFramed(**conn, dataFrame, test::bytes("abc")));
    auto echoed = readFramed(**conn);
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(echoed->payload, test::bytes("abc"));
  }
}

// Both failures must end within one 3 s limit that runs from resolution to the end of the
// handshake. The silent listener stalls the connect; mute accepts the connection into its backlog
// but never answers the TLS handshake.
TEST(Attempt, OneLimitFromResolutionToTheEndOfTheHandshake) {
  auto silent = Listener::silent("127.0.0.1");
  Listener mute("127.0.0.1");  // connects, then never speaks TLS
  struct Case {
    const char* name;
    tcp::endpoint endpoint;
  };
  for (const Case& c : {Case{"connection never made", silent.endpoint}, Case{"handshake never answered", mute.endpoint}}) {
    SCOPED_TRACE(c.name);
    auto started = Clock::now();
    auto conn = attemptConnection({"localhost", std::to_string(c.endpoint.port())});
    auto took = Clock::now() - started;
    ASSERT_FALSE(conn);
    // Straight to the relay, as no proxy is set: the kind says so, the text that time ran out.
    EXPECT_EQ(conn.error().kind, ErrorKind::direct) << conn.error().message;
    EXPECT_THAT(conn.error().message, testing::AnyOf(testing::Eq("i/o timeout"), testing::HasSubstr("timed out")));
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 4s);
  }
}

// The primary resolves localhost to a closed port and is refused on both attempts. The fallback is
// the real echo server, and connecting to it sets the primary's hold-off to t0 + 600, as in the
// scripted cases.
TEST(Attempt, DialFailsOverToTheFallbackForReal) {
  auto server = echoServer();
  EndpointTable table;
  table.endpoints = {relayEndpoint{"localhost", std::to_string(closedPort("127.0.0.1").port()), 0},
                     relayEndpoint{"127.0.0.1", std::to_string(server.port()), 0}};
  std::vector<std::string> attempted;
  AttemptFunction attempt = [&](const relayEndpoint& endpoint) {
    attempted.push_back(endpoint.host);
    return attemptConnection({endpoint.host, endpoint.port});
  };
  auto conn = dialWith(table, attempt, [] { return t0; });
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(attempted, (std::vector<std::string>{"localhost", "localhost", "127.0.0.1"}));
  EXPECT_EQ(table.endpoints[0].retryAfter, t0 + 600);
  EXPECT_EQ(table.endpoints[1].retryAfter, 0);
}

}  // namespace
}  // namespace hv::relay
