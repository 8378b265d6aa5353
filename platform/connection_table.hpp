#pragma once
// The system's table of TCP connections, as the owner check of accepted loopback connections
// reads it. Portable: each platform fills the rows from its own source.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.hpp"

namespace hv::platform {

// A TCP endpoint. IPv4 addresses are kept in their IPv4-mapped IPv6 form (::ffff:a.b.c.d), so a
// connection compares equal whichever family's socket or table reported it.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

TcpEndpoint ipv4Endpoint(std::array<std::uint8_t, 4> address, std::uint16_t port);
TcpEndpoint ipv6Endpoint(std::array<std::uint8_t, 16> address, std::uint16_t port);
bool isIPv4(const TcpEndpoint& endpoint);

// "127.0.0.1:5000" or "[::1]:5000"; an IPv4-mapped address in its IPv4 form.
std::string formatEndpoint(const boost::asio::ip::address& address, std::uint16_t port);
std::string formatEndpoint(const TcpEndpoint& endpoint);

// One socket of the table: its own endpoint, the one it is connected to, and who owns it (a user
// id or a process id, as the table has it). No owner when the table names none: a socket no
// process holds any more, or one the system would not attribute.
struct ConnectionRow {
  TcpEndpoint local;
  TcpEndpoint remote;
  std::optional<std::uint64_t> owner;
};

enum class OwnerVerdict { thisUser, otherUser, unknown };

// Whether the client socket of an accepted connection (`ours` is our end, `peer` the client's)
// belongs to this user: the row whose own endpoint is `peer` and whose far end is `ours`, its
// owner judged by `judge`. A row of another user wins over one of ours; fails when no row tells.
Result<bool> peerOwnerIsThisUser(std::span<const ConnectionRow> rows, const TcpEndpoint& ours,
                                 const TcpEndpoint& peer,
                                 const std::function<OwnerVerdict(std::uint64_t owner)>& judge);

// Whether the client socket of an accepted connection has the same owner as our end of it, when
// the table names users and our own user id is not at hand (the table of the system a
// compatibility layer runs on).
Result<bool> peerSharesOurOwner(std::span<const ConnectionRow> rows, const TcpEndpoint& ours,
                                const TcpEndpoint& peer);

// The rows of a Linux /proc/net/tcp or /proc/net/tcp6 text, owned by their uid column; a row whose
// inode is 0 (a closed socket waiting out its time, or one no process holds) has no owner. The
// header and lines that do not parse are skipped. Addresses are read in this machine's byte
// order, as the kernel prints them.
std::vector<ConnectionRow> parseProcNetTcp(std::string_view text);

// The rows of both Linux tables, "tcp" and "tcp6", each text fetched by `read` from its name;
// nothing when neither could be read.
std::optional<std::vector<ConnectionRow>> readProcNetTables(
    const std::function<std::optional<std::string>(const std::string& name)>& read);

}  // namespace hv::platform
