/*
 * Decides whether the client end of an accepted loopback connection belongs to this user, by
 * searching a list of TCP socket rows. Endpoints are kept as 16-byte addresses, with IPv4 behind
 * the IPv4-mapped prefix, so rows from Linux's tcp and tcp6 tables compare directly.
 * readProcNetTables gathers text through a caller-given reader, and parseProcNetTcp turns each
 * line into a row. peerOwnerIsThisUser and peerSharesOurOwner then look for the row that mirrors
 * our end of the connection.
 */
#include "platform/connection_table.hpp"

#include <charconv>
#include <cstring>

#include "base/text_lines.hpp"

namespace hv::platform {

namespace {

// The first twelve bytes of an IPv4-mapped address; ipv4Endpoint writes them and isIPv4 compares
// against them.
constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string describe(const TcpEndpoint& ours, const TcpEndpoint& peer) {
  return "the connection from " + formatEndpoint(peer) + " to " + formatEndpoint(ours);
}

template <class Number>
bool parseHex(std::string_view text, Number& out) {
  // The whole text must be consumed, so trailing characters or a value too big for Number reject
  // the field.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return error == std::errc{} && end == text.data() + text.size();
}

template <class Number>
bool parseDecimal(std::string_view text, Number& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel's 32-bit words in this machine's byte order, then
// the port as a number.
std::optional<TcpEndpoint> parseProcEndpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  std::uint16_t port = 0;
  // The port must be exactly four hex digits: "0100007F:1F90" has its colon at 8 and size 13, and
  // 0x1F90 gives port 8080.
  if (colon + 5 != text.size() || !parseHex(text.substr(colon + 1), port)) return std::nullopt;
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  // Each eight-digit group is parsed as a number and copied in native byte order, which undoes the
  // kernel's printing of raw words: on a little-endian machine "0100007F" becomes bytes 7F 00 00
  // 01, that is 127.0.0.1.
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    std::uint32_t value = 0;
    if (!parseHex(hex.substr(word * 8, 8), value)) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  if (hex.size() == 8) return ipv4Endpoint({bytes[0], bytes[1], bytes[2], bytes[3]}, port);
  return ipv6Endpoint(bytes, port);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  // The loop stops at the first empty field nextField returns.
  for (auto field = nextField(line); !field.empty(); field = nextField(line)) out.push_back(field);
  return out;
}

}  // namespace

TcpEndpoint ipv4Endpoint(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  TcpEndpoint out;
  std::memcpy(out.address.data(), mappedPrefix.data(), mappedPrefix.size());
  std::memcpy(out.address.data() + 12, address.data(), 4);
  out.port = port;
  return out;
}

TcpEndpoint ipv6Endpoint(std::array<std::uint8_t, 16> address, std::uint16_t port) {
  return TcpEndpoint{address, port};
}

bool isIPv4(const TcpEndpoint& endpoint) {
  return std::memcmp(endpoint.address.data(), mappedPrefix.data(), mappedPrefix.size()) == 0;
}

std::string formatEndpoint(const boost::asio::ip::address& address, std::uint16_t port) {
  namespace ip = boost::asio::ip;
  std::string host;
  if (address.is_v4()) {
    host = address.to_string();
  } else if (address.to_v6().is_v4_mapped()) {
    host = ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_string();
  } else {
    host = "[" + address.to_string() + "]";
  }
  return host + ":" + std::to_string(port);
}

std::string formatEndpoint(const TcpEndpoint& endpoint) {
  // Every TcpEndpoint is passed as IPv6; the overload above turns a mapped one back into IPv4
  // text.
  return formatEndpoint(boost::asio::ip::address_v6(endpoint.address), endpoint.port);
}

Result<bool> peerOwnerIsThisUser(std::span<const ConnectionRow> rows, const TcpEndpoint& ours,
                                 const TcpEndpoint& peer,
                                 const std::function<OwnerVerdict(std::uint64_t owner)>& judge) {
  bool found = false, ofThisUser = false;
  for (const ConnectionRow& row : rows) {
    // The client's socket lists the client's endpoint as local and ours as remote, the mirror of
    // our own row.
    if (row.local != peer || row.remote != ours) continue;
    found = true;
    if (!row.owner) continue;
    // An otherUser verdict returns false at once, even after a thisUser row, and unknown or
    // missing owners are passed over.
    switch (judge(*row.owner)) {
      case OwnerVerdict::otherUser: return false;
      case OwnerVerdict::thisUser: ofThisUser = true; break;
      case OwnerVerdict::unknown: break;
    }
  }
  if (ofThisUser) return true;
  if (!found) return fail("no client socket of " + describe(ours, peer) + " in the system's table");
  // Reached when rows matched but none was judged this user's: all had no owner or an unknown one.
  return fail("cannot tell who owns the client socket of " + describe(ours, peer));
}

Result<bool> peerSharesOurOwner(std::span<const ConnectionRow> rows, const TcpEndpoint& ours,
                                const TcpEndpoint& peer) {
  std::optional<std::uint64_t> ourOwner;
  for (const ConnectionRow& row : rows) {
    // When several rows of our end name an owner, the last one is used.
    if (row.local == ours && row.remote == peer && row.owner) ourOwner = row.owner;
  }
  if (!ourOwner) return fail("no owner of our end of " + describe(ours, peer) + " in the system's table");
  return peerOwnerIsThisUser(rows, ours, peer, [&](std::uint64_t owner) {
    return owner == *ourOwner ? OwnerVerdict::thisUser : OwnerVerdict::otherUser;
  });
}

std::vector<ConnectionRow> parseProcNetTcp(std::string_view text) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
  std::vector<ConnectionRow> rows;
  while (!text.empty()) {
    auto f = fields(nextLine(text));
    // The header line, whose first field "sl" has no colon, and any line with fewer than ten
    // fields are skipped.
    if (f.size() < 10 || !f[0].ends_with(':')) continue;
    auto local = parseProcEndpoint(f[1]);
    auto remote = parseProcEndpoint(f[2]);
    std::uint64_t uid = 0, inode = 0;
    if (!local || !remote || !parseDecimal(f[7], uid) || !parseDecimal(f[9], inode)) continue;
    ConnectionRow row{*local, *remote, std::nullopt};
    // With inode 0 the uid column is ignored and the row stays ownerless.
    if (inode != 0) row.owner = uid;
    rows.push_back(row);
  }
  return rows;
}

std::optional<std::vector<ConnectionRow>> readProcNetTables(
    const std::function<std::optional<std::string>(const std::string& name)>& read) {
  std::optional<std::vector<ConnectionRow>> rows;
  for (const char* name : {"tcp", "tcp6"}) {
    auto text = read(name);
    if (!text) continue;
    // The result exists as soon as one table was read, even if it has no rows, so an empty table
    // differs from neither being readable.
    if (!rows) rows.emplace();
    auto parsed = parseProcNetTcp(*text);
    rows->insert(rows->end(), parsed.begin(), parsed.end());
  }
  return rows;
}

}  // namespace hv::platform
