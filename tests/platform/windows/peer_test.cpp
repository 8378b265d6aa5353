// The owner check on this system: connections from the test's own process and from a child it
// starts are this user's, over IPv4 and IPv6 loopback. And a send to a peer that takes nothing
// ends at its deadline.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/peer.hpp"
#include "support.hpp"

namespace {

// One loopback family the tests run over: the name printed on failure, the socket domain, and the
// numeric address that inet_pton parses here and that a --hold-connection child gets as text.
struct Family {
  const char* name;
  int domain;
  const char* address;
};
// IPv4 comes first, so the tests that need only one family take families[0], that is 127.0.0.1.
const Family families[] = {{"IPv4", AF_INET, "127.0.0.1"}, {"IPv6", AF_INET6, "::1"}};

// Owns one socket and closes it when the scope ends, so an ASSERT that returns early from a test
// still closes its listener, client and accepted sockets; INVALID_SOCKET means there is nothing to
// close.
struct SocketCloser {
  SOCKET s = INVALID_SOCKET;
  ~SocketCloser() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

// A listener on the loopback address of `f`, on a port the system picks.
SOCKET listenOn(const Family& f, int& port) {
  // The address stays zero apart from the family and the loopback address, so its port is 0 and
  // bind picks a free one; getsockname then reads back the port it picked. On any failure the
  // socket is closed, INVALID_SOCKET comes back and `port` is left as it was.
  SOCKET s = socket(f.domain, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_storage address{};
  int size = sizeof address;
  inet_pton(f.domain, f.address,
            f.domain == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(address).sin_addr)
                                : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr));
  // ss_family lies over sin_family and sin6_family, so this one assignment serves both layouts.
  address.ss_family = static_cast<ADDRESS_FAMILY>(f.domain);
  // bind gets the exact size of the family's structure, and getsockname then uses the same
  // variable as its in-out length.
  size = f.domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  // The port is stored in network byte order, hence ntohs.
  port = ntohs(f.domain == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return s;
}

// A blocking connect to the loopback address of `f`. It completes before any accept because the
// listener's backlog holds the connection, which lets one thread both connect and accept.
SOCKET connectTo(const Family& f, int port) {
  SOCKET s = socket(f.domain, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_storage address{};
  int size;
  if (f.domain == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET, f.address, &in.sin_addr);
    size = sizeof in;
  } else {
    auto& in = reinterpret_cast<sockaddr_in6&>(address);
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(static_cast<u_short>(port));
    inet_pton(AF_INET6, f.address, &in.sin6_addr);
    size = sizeof in;
  }
  if (connect(s, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// select reports a listener as readable once a connection is pending, so accept runs only then and
// never blocks. A timeout (0) or an error (SOCKET_ERROR) gives INVALID_SOCKET. Winsock ignores
// select's first argument.
SOCKET acceptWithin(SOCKET listener, int seconds) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(listener, &ready);
  timeval limit{seconds, 0};
  if (select(0, &ready, nullptr, nullptr, &limit) != 1) return INVALID_SOCKET;
  return accept(listener, nullptr, nullptr);
}

TEST(PeerIsThisUser, ConnectionFromThisProcess) {
  for (const Family& f : families) {
    int port = 0;
    SocketCloser listener{listenOn(f, port)};
    ASSERT_NE(listener.s, INVALID_SOCKET) << f.name;
    SocketCloser client{connectTo(f, port)};
    ASSERT_NE(client.s, INVALID_SOCKET) << f.name;
    SocketCloser accepted{acceptWithin(listener.s, 5)};
    ASSERT_NE(accepted.s, INVALID_SOCKET) << f.name;
    // The result has two levels: ASSERT_TRUE checks that the check itself worked, and EXPECT_TRUE
    // checks its answer.
    auto verdict = hv::platform::peerIsThisUser(static_cast<hv::platform::NativeSocket>(accepted.s));
    ASSERT_TRUE(verdict) << f.name << ": " << verdict.error().message;
    EXPECT_TRUE(*verdict) << f.name;
  }
}

TEST(PeerIsThisUser, ConnectionFromAChildProcess) {
  for (const Family& f : families) {
    int port = 0;
    SocketCloser listener{listenOn(f, port)};
    ASSERT_NE(listener.s, INVALID_SOCKET) << f.name;
    // The child connects before it prints "connected", so after that line the connection is
    // already pending on the listener.
    hv::test::Child child({"--hold-connection", f.address, std::to_string(port)});
    ASSERT_EQ(child.readLine(), "connected") << f.name;
    SocketCloser accepted{acceptWithin(listener.s, 10)};
    ASSERT_NE(accepted.s, INVALID_SOCKET) << f.name;
    auto verdict = hv::platform::peerIsThisUser(static_cast<hv::platform::NativeSocket>(accepted.s));
    ASSERT_TRUE(verdict) << f.name << ": " << verdict.error().message;
    EXPECT_TRUE(*verdict) << f.name;
    // Ending the child's standard input ends its read loop, so it closes its socket and exits
    // within the wait.
    child.closeInput();
    EXPECT_TRUE(child.waitExit(std::chrono::seconds(10)));
  }
}

// Under Wine a host program running as another user connects; it must be refused. Wine starts
// host programs itself; making another user needs root on the host, else the test is skipped.
TEST(PeerIsThisUser, UnderWineAHostProgramOfAnotherUserIsRefused) {
  if (!hv::test::runningUnderWine()) GTEST_SKIP() << "runs only under Wine";
  int port = 0;
  SocketCloser listener{listenOn(families[0], port)};
  ASSERT_NE(listener.s, INVALID_SOCKET);
  // setpriv runs bash as nobody, bash's /dev/tcp opens the connection on descriptor 3, and sleep
  // 30 keeps it open while the check runs.
  std::wstring command = L"Z:\\usr\\bin\\setpriv --reuid=nobody --regid=nogroup --clear-groups /bin/bash -c "
                         L"\"exec 3<>/dev/tcp/127.0.0.1/" + std::to_wstring(port) + L" && sleep 30\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    GTEST_SKIP() << "cannot start host programs: " << GetLastError();
  }
  SocketCloser accepted{acceptWithin(listener.s, 10)};
  // No connection within 10 s: the host program is ended and the test is skipped rather than
  // failed.
  if (accepted.s == INVALID_SOCKET) {
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    GTEST_SKIP() << "the host program did not connect (another user needs root on the host)";
  }
  auto verdict = hv::platform::peerIsThisUser(static_cast<hv::platform::NativeSocket>(accepted.s));
  ASSERT_TRUE(verdict) << verdict.error().message;
  EXPECT_FALSE(*verdict);
  // The host program is ended only after the check, because otherwise it holds the connection for
  // the whole 30 s.
  TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// A peer that reads nothing: the sends fill the buffers, then one waits for room until its
// deadline, and no longer, and fails with kind timedOut.
TEST(SendSome, EndsAtItsDeadlineWhenThePeerTakesNothing) {
  using namespace std::chrono_literals;
  int port = 0;
  SocketCloser listener{listenOn(families[0], port)};
  ASSERT_NE(listener.s, INVALID_SOCKET);
  SocketCloser client{connectTo(families[0], port)};
  ASSERT_NE(client.s, INVALID_SOCKET);
  SocketCloser accepted{acceptWithin(listener.s, 5)};
  ASSERT_NE(accepted.s, INVALID_SOCKET);
  // 1 MiB per send; 512 sends bound the loop at 512 MiB, far more than the socket buffers of a
  // peer that reads nothing can take.
  std::vector<std::uint8_t> block(1 << 20, 0x5a);
  for (int i = 0; i < 512; ++i) {
    auto started = std::chrono::steady_clock::now();
    // Each call gets its own deadline of 300 ms from its start, so only the call that finds the
    // buffers full waits. The 2 s bound leaves room above those 300 ms.
    auto sent = hv::platform::sendSome(static_cast<hv::platform::NativeSocket>(accepted.s), block, started + 300ms);
    if (!sent) {
      EXPECT_EQ(sent.error().kind, hv::ErrorKind::timedOut) << sent.error().message;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
      return;
    }
  }
  FAIL() << "512 MiB went to a peer that reads nothing";
}

}  // namespace
