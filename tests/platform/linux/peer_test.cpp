// Who opened a loopback connection, asked of the running kernel: a connection from this process
// and from a child running as this user are this user's; one from a process running as another
// user is not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/connection_table.hpp"
#include "platform/linux/read_file.hpp"
#include "platform/peer.hpp"
#include "platform/socket_endpoint.hpp"
#include "support/process.hpp"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;

// One address family the tests run over. `domain` picks the socket type, and `address` is the
// loopback literal the client dials; it is also spliced into the child's /dev/tcp path.
struct Family {
  const char* name;
  int domain;
  const char* address;  // as the client dials it
};
// The tests that cover both families loop over both entries. ClientGoneIsNotThisUsers uses only
// the first one, IPv4.
const Family families[] = {{"IPv4", AF_INET, "127.0.0.1"}, {"IPv6", AF_INET6, "::1"}};

// Owns one descriptor and closes it when destroyed; -1 means it holds none. Because a move
// constructor is declared, the class has no copy operations, so each descriptor has exactly one
// owner.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    // Swapping instead of closing passes the old descriptor to `other`, which closes it when it is
    // destroyed. Assigning a fresh result into an empty OwnedFd gives the temporary -1, so nothing
    // is closed.
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A listener on the loopback address of `f`, on a port the system picks.
OwnedFd listenOn(const Family& f, int& port) {
  OwnedFd sock(::socket(f.domain, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port is left at zero, so bind lets the system choose one; getsockname below reads back
  // which port it chose.
  sockaddr_storage address{};
  socklen_t size;
  if (f.domain == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof in;
  } else {
    auto& in = reinterpret_cast<sockaddr_in6&>(address);
    in.sin6_family = AF_INET6;
    in.sin6_addr = in6addr_loopback;
    size = sizeof in;
  }
  EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(sock.get(), 4), 0);
  // getsockname fills the same storage and size with the bound address, including the chosen port
  // in network byte order, which ntohs converts for the caller.
  EXPECT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  port = ntohs(f.domain == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return sock;
}

// Makes a blocking connect to the listener. On loopback the listen backlog completes the
// connection before any accept, so the test can accept afterwards on the same thread.
OwnedFd connectTo(const Family& f, int port) {
  OwnedFd sock(::socket(f.domain, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t size;
  if (f.domain == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, f.address, &in.sin_addr);
    size = sizeof in;
  } else {
    auto& in = reinterpret_cast<sockaddr_in6&>(address);
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, f.address, &in.sin6_addr);
    size = sizeof in;
  }
  EXPECT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  return sock;
}

OwnedFd acceptWithin(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  // Any result other than one ready descriptor (0 on timeout, -1 on error) returns an empty
  // OwnedFd. The tests' ASSERT_GE on get() then reports it.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return OwnedFd();
  return OwnedFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// A child that connects to `address`:`port` and holds the connection open, as `prefix` runs it.
void startHoldingClient(test::Child& child, std::vector<std::string> prefix, const Family& f, int port) {
  // bash's /dev/tcp redirection opens the connection on descriptor 3 of the shell itself, because
  // exec is given no command. sleep inherits that descriptor and keeps the connection open for up
  // to 60 s.
  std::string script = "exec 3<>/dev/tcp/" + std::string(f.address) + "/" + std::to_string(port) + " && sleep 60";
  prefix.insert(prefix.end(), {"bash", "-c", script});
  // The first word becomes the program and the rest become its arguments. With an empty prefix the
  // program is bash; with the setpriv prefix, setpriv runs bash.
  std::string program = prefix.front();
  prefix.erase(prefix.begin());
  // A failed start ends only this helper. The caller then finds no connection within its limit and
  // fails at that point.
  ASSERT_TRUE(child.start(program, prefix)) << child.error();
}

TEST(PeerIsThisUser, ConnectionFromThisProcess) {
  for (const Family& f : families) {
    int port = 0;
    OwnedFd listener = listenOn(f, port);
    OwnedFd client = connectTo(f, port);
    OwnedFd accepted = acceptWithin(listener.get(), 5s);
    ASSERT_GE(accepted.get(), 0) << f.name;
    // The result holds either an error, whose message the assertion prints, or the yes/no answer
    // that the next line checks.
    auto verdict = peerIsThisUser(accepted.get());
    ASSERT_TRUE(verdict) << f.name << ": " << verdict.error().message;
    EXPECT_TRUE(*verdict) << f.name;
  }
}

TEST(PeerIsThisUser, ConnectionFromAChildOfThisUser) {
  for (const Family& f : families) {
    int port = 0;
    OwnedFd listener = listenOn(f, port);
    test::Child child;
    startHoldingClient(child, {}, f, port);
    OwnedFd accepted = acceptWithin(listener.get(), 10s);
    ASSERT_GE(accepted.get(), 0) << f.name;
    auto verdict = peerIsThisUser(accepted.get());
    ASSERT_TRUE(verdict) << f.name << ": " << verdict.error().message;
    EXPECT_TRUE(*verdict) << f.name;
  }
}

TEST(PeerIsThisUser, ConnectionFromAnotherUser) {
  // Running the client as the nobody user needs root, so unprivileged runs skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  for (const Family& f : families) {
    int port = 0;
    OwnedFd listener = listenOn(f, port);
    test::Child child;
    // setpriv runs bash with real and effective uid nobody, gid nogroup and no supplementary
    // groups. The connecting socket is therefore owned by a different user from this test.
    startHoldingClient(child, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, f, port);
    OwnedFd accepted = acceptWithin(listener.get(), 10s);
    ASSERT_GE(accepted.get(), 0) << f.name;
    auto verdict = peerIsThisUser(accepted.get());
    ASSERT_TRUE(verdict) << f.name << ": " << verdict.error().message;
    EXPECT_FALSE(*verdict) << f.name;
  }
}

TEST(PeerIsThisUser, ClientGoneIsNotThisUsers) {
  // A client that closed before the check leaves no owner behind: refused, never taken as ours.
  int port = 0;
  OwnedFd listener = listenOn(families[0], port);
  OwnedFd accepted;
  {
    OwnedFd client = connectTo(families[0], port);
    // The client is closed when this scope ends, which is after the accept, so the accepted
    // socket's peer is gone before the check runs.
    accepted = acceptWithin(listener.get(), 5s);
  }
  ASSERT_GE(accepted.get(), 0);
  // A short pause gives the close time to reach this end before the owner is looked up.
  std::this_thread::sleep_for(100ms);
  auto verdict = peerIsThisUser(accepted.get());
  // Either an error or a "no" passes; only a "yes" fails.
  EXPECT_FALSE(verdict.has_value() && *verdict);
}

// The /proc tables, read as the fallback reads them, agree with the kernel about a live connection.
TEST(PeerIsThisUser, ProcTablesNameTheClientsUid) {
  for (const Family& f : families) {
    int port = 0;
    OwnedFd listener = listenOn(f, port);
    OwnedFd client = connectTo(f, port);
    OwnedFd accepted = acceptWithin(listener.get(), 5s);
    ASSERT_GE(accepted.get(), 0);
    sockaddr_storage ours{}, peer{};
    socklen_t size = sizeof ours;
    ::getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&ours), &size);
    size = sizeof peer;
    ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &size);
    auto endpoint = [](const sockaddr_storage& a) { return *endpointOf(a); };
    // Picks the IPv4 or IPv6 table to match the family. A table that cannot be read is parsed as
    // empty text.
    auto rows = parseProcNetTcp(readWholeFile(f.domain == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6").value_or(""));
    auto self = ::geteuid();
    // The uid judge passed in treats an owner as this user only when its uid equals this process's
    // effective uid. The verdict therefore depends on which rows are found for these two
    // endpoints.
    auto verdict = peerOwnerIsThisUser(rows, endpoint(ours), endpoint(peer), [self](std::uint64_t uid) {
      return uid == self ? OwnerVerdict::thisUser : OwnerVerdict::otherUser;
    });
    ASSERT_TRUE(verdict) << f.name << ": " << verdict.error().message;
    EXPECT_TRUE(*verdict) << f.name;
    // Both ends of this connection belong to this process, so the shared-owner check must answer
    // true.
    EXPECT_EQ(peerSharesOurOwner(rows, endpoint(ours), endpoint(peer)), true) << f.name;
  }
}

}  // namespace
}  // namespace hv::platform
