/*
 * Tests how the owner of the client end of a local TCP connection is decided from the system's
 * connection table, and how Linux's /proc/net/tcp text becomes that table. A row is a local and a
 * remote endpoint with an optional owner. peerOwnerIsThisUser finds the client's row and asks a
 * callback to judge its process. peerSharesOurOwner compares the client row's owner with the owner
 * of our accepted end's row. Both give true or false, or an error when the table cannot decide;
 * formatEndpoint supplies the address text for such errors.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/connection_table.hpp"

namespace hv::platform {
namespace {

// A server on port 8000 and a client on port 50000, over IPv4 and over IPv6 loopback.
const TcpEndpoint server4 = ipv4Endpoint({127, 0, 0, 1}, 8000);
const TcpEndpoint client4 = ipv4Endpoint({127, 0, 0, 1}, 50000);
const TcpEndpoint loopback6Server = ipv6Endpoint({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8000);
const TcpEndpoint loopback6Client = ipv6Endpoint({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 50000);

// Owners as a Windows table has them: process ids, judged by their token's user.
constexpr std::uint64_t ourProcess = 100, otherUsersProcess = 200, goneProcess = 300, lockedProcess = 400;
// Maps the test's process ids to verdicts: 100 is this user, 200 is another user, and any other id
// is unknown.
OwnerVerdict judgeProcess(std::uint64_t pid) {
  switch (pid) {
    case ourProcess: return OwnerVerdict::thisUser;
    case otherUsersProcess: return OwnerVerdict::otherUser;
    default: return OwnerVerdict::unknown;  // the process has ended, or its token cannot be read
  }
}

// refused stands for a verdict that holds an error instead of true or false.
enum class Expected { thisUser, otherUser, refused };

// The client's row is one whose local endpoint is the peer and whose remote endpoint is ours,
// matched on the full address and family, not just the ports. An unknown or missing owner refuses
// the connection. When several rows match, another user's row makes the result false, and an
// ownerless row next to one of ours is skipped.
TEST(PeerOwner, DecidedByTheClientEndsRow) {
  // Our accepted end is in every table too: it must never stand in for the client's.
  const ConnectionRow ourEnd4{server4, client4, ourProcess};
  const ConnectionRow ourEnd6{loopback6Server, loopback6Client, ourProcess};
  struct {
    const char* name;
    std::vector<ConnectionRow> rows;
    TcpEndpoint ours, peer;
    Expected result;
  } cases[] = {
      {"same user, IPv4", {ourEnd4, {client4, server4, ourProcess}}, server4, client4, Expected::thisUser},
      {"same user, IPv6", {ourEnd6, {loopback6Client, loopback6Server, ourProcess}}, loopback6Server,
       loopback6Client, Expected::thisUser},
      {"other user", {{client4, server4, otherUsersProcess}, ourEnd4}, server4, client4, Expected::otherUser},
      {"other user, IPv6", {ourEnd6, {loopback6Client, loopback6Server, otherUsersProcess}}, loopback6Server,
       loopback6Client, Expected::otherUser},
      {"no row for the client", {ourEnd4}, server4, client4, Expected::refused},
      {"only our own end listed the other way", {ourEnd4, {server4, client4, otherUsersProcess}}, server4, client4,
       Expected::refused},
      {"client process gone", {ourEnd4, {client4, server4, goneProcess}}, server4, client4, Expected::refused},
      {"token unreadable", {ourEnd4, {client4, server4, lockedProcess}}, server4, client4, Expected::refused},
      {"row without owner", {ourEnd4, {client4, server4, std::nullopt}}, server4, client4, Expected::refused},
      {"same ports, other address",
       {ourEnd4, {ipv4Endpoint({127, 0, 0, 2}, 50000), server4, ourProcess}}, server4, client4, Expected::refused},
      {"IPv4 row does not answer for an IPv6 connection",
       {{client4, server4, ourProcess}}, loopback6Server, loopback6Client, Expected::refused},
      {"another user's row beats ours",
       {{client4, server4, ourProcess}, {client4, server4, otherUsersProcess}}, server4, client4,
       Expected::otherUser},
      {"an ownerless row beside ours", {{client4, server4, std::nullopt}, {client4, server4, ourProcess}}, server4,
       client4, Expected::thisUser},
  };
  // EXPECT_EQ against true or false compares the held value, and refused cases check only that no
  // value is held.
  for (const auto& c : cases) {
    auto verdict = peerOwnerIsThisUser(c.rows, c.ours, c.peer, judgeProcess);
    switch (c.result) {
      case Expected::thisUser: EXPECT_EQ(verdict, true) << c.name; break;
      case Expected::otherUser: EXPECT_EQ(verdict, false) << c.name; break;
      case Expected::refused: EXPECT_FALSE(verdict.has_value()) << c.name; break;
    }
  }
}

// An empty table refuses. The message names the client endpoint first, then ours, each in
// formatEndpoint's bracketed IPv6 form.
TEST(PeerOwner, RefusalNamesTheConnection) {
  auto verdict = peerOwnerIsThisUser({}, loopback6Server, loopback6Client, judgeProcess);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message,
            "no client socket of the connection from [::1]:50000 to [::1]:8000 in the system's table");
}

// No judging callback here: the owner of our own end's row (local server4) must be known and equal
// to the client row's owner. uid 1000 against 65534 gives false, and a missing row or owner on
// either side refuses.
TEST(PeerOwner, SameOwnerAsOurEnd) {
  struct {
    const char* name;
    std::vector<ConnectionRow> rows;
    Expected result;
  } cases[] = {
      {"both ours", {{server4, client4, 1000}, {client4, server4, 1000}}, Expected::thisUser},
      {"client of another uid", {{server4, client4, 1000}, {client4, server4, 65534}}, Expected::otherUser},
      {"our end unlisted", {{client4, server4, 1000}}, Expected::refused},
      {"client closed", {{server4, client4, 1000}, {client4, server4, std::nullopt}}, Expected::refused},
  };
  for (const auto& c : cases) {
    auto verdict = peerSharesOurOwner(c.rows, server4, client4);
    switch (c.result) {
      case Expected::thisUser: EXPECT_EQ(verdict, true) << c.name; break;
      case Expected::otherUser: EXPECT_EQ(verdict, false) << c.name; break;
      case Expected::refused: EXPECT_FALSE(verdict.has_value()) << c.name; break;
    }
  }
}

// The address 2001:0db8:0:0:1:0:0:a has two zero runs of equal length, groups 3–4 and 6–7, and
// only the first is shortened to "::". An all-zero address becomes just "::".
TEST(EndpointText, BothFamilies) {
  EXPECT_EQ(formatEndpoint(client4), "127.0.0.1:50000");
  EXPECT_EQ(formatEndpoint(loopback6Client), "[::1]:50000");
  EXPECT_EQ(formatEndpoint(ipv6Endpoint({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x0a}, 443)),
            "[2001:db8::1:0:0:a]:443");
  EXPECT_EQ(formatEndpoint(ipv6Endpoint({}, 1)), "[::]:1");
}

// Lines as an x86 Linux kernel writes them: addresses are 32-bit words in little-endian order.
TEST(ProcNetTcp, RowsWithUidAndOwnerlessSockets) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 "
      "0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:1F40 01 00000000:00000000 00:00000000 00000000 65534        0 4243 1 "
      "0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:C351 0100007F:1F40 06 00000000:00000000 03:00000A3C 00000000     0        0 0 3 "
      "0000000000000000\n"
      "   3: garbage\n";
  auto rows = parseProcNetTcp(tcp);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].local, server4);
  EXPECT_EQ(rows[0].remote, ipv4Endpoint({0, 0, 0, 0}, 0));
  EXPECT_EQ(rows[0].owner, 1000u);
  EXPECT_EQ(rows[1].local, client4);
  EXPECT_EQ(rows[1].remote, server4);
  EXPECT_EQ(rows[1].owner, 65534u);
  EXPECT_EQ(rows[2].local, ipv4Endpoint({127, 0, 0, 1}, 50001));
  EXPECT_EQ(rows[2].owner, std::nullopt) << "a socket waiting out its time has no owner";

  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:C350 00000000000000000000000001000000:1F40 01 00000000:00000000 "
      "00:00000000 00000000     0        0 977 1 0000000000000000 20 4 30 10 -1\n"
      "   1: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:1F40 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 978 1 0000000000000000 20 4 30 10 -1\n";
  rows = parseProcNetTcp(tcp6);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local, loopback6Client);
  EXPECT_EQ(rows[0].remote, loopback6Server);
  EXPECT_EQ(rows[0].owner, 0u);
  // An IPv6 socket speaking IPv4 matches the IPv4 form of the same connection.
  EXPECT_EQ(rows[1].local, client4);
  EXPECT_EQ(rows[1].remote, server4);
}

// Each line breaks one format rule and must yield no row: too few columns, a non-hex digit, a port
// of three digits, an address of six digits, a negative uid, or a slot without its colon.
TEST(ProcNetTcp, MalformedLinesAreSkipped) {
  for (const char* line : {
           "",
           "   0: 0100007F:1F40 00000000:0000 0A",  // too few columns
           "   0: 0100007G:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
           "   0: 0100007F:1F4 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
           "   0: 00007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
           "   0: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 -1 0 1",
           "   0  0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1",
       }) {
    EXPECT_TRUE(parseProcNetTcp(line).empty()) << line;
  }
}

}  // namespace
}  // namespace hv::platform
