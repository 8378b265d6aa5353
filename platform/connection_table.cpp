#include "platform/connection_table.hpp"

#include <charconv>
#include <cstring>

namespace hv::platform {

namespace {

constexpr std::array<std::uint8_t, 12> mappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string describe(const TcpEndpoint& ours, const TcpEndpoint& peer) {
  return "the connection from " + formatEndpoint(peer) + " to " + formatEndpoint(ours);
}

template <class Number>
bool parseHex(std::string_view text, Number& out) {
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
  if (colon + 5 != text.size() || !parseHex(text.substr(colon + 1), port)) return std::nullopt;
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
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
  while (true) {
    auto start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find_first_of(" \t\r");
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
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

std::string formatEndpoint(const TcpEndpoint& endpoint) {
  const auto& a = endpoint.address;
  std::string out;
  if (isIPv4(endpoint)) {
    out = std::to_string(a[12]) + "." + std::to_string(a[13]) + "." + std::to_string(a[14]) + "." +
          std::to_string(a[15]);
  } else {
    // The longest run of two or more zero groups becomes "::".
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > bestLength) bestStart = i, bestLength = j - i;
      i = j == i ? i + 1 : j;
    }
    out = "[";
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        out += "::";
        i += bestLength - 1;
        continue;
      }
      if (!out.ends_with('[') && !out.ends_with(':')) out += ':';
      char hex[8];
      auto [end, error] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
      out.append(hex, end);
    }
    out += "]";
  }
  return out + ":" + std::to_string(endpoint.port);
}

Result<bool> peerOwnerIsThisUser(std::span<const ConnectionRow> rows, const TcpEndpoint& ours,
                                 const TcpEndpoint& peer,
                                 const std::function<OwnerVerdict(std::uint64_t owner)>& judge) {
  bool found = false, ofThisUser = false;
  for (const ConnectionRow& row : rows) {
    if (row.local != peer || row.remote != ours) continue;
    found = true;
    if (!row.owner) continue;
    switch (judge(*row.owner)) {
      case OwnerVerdict::otherUser: return false;
      case OwnerVerdict::thisUser: ofThisUser = true; break;
      case OwnerVerdict::unknown: break;
    }
  }
  if (ofThisUser) return true;
  if (!found) return fail("no client socket of " + describe(ours, peer) + " in the system's table");
  return fail("cannot tell who owns the client socket of " + describe(ours, peer));
}

Result<bool> peerSharesOurOwner(std::span<const ConnectionRow> rows, const TcpEndpoint& ours,
                                const TcpEndpoint& peer) {
  std::optional<std::uint64_t> ourOwner;
  for (const ConnectionRow& row : rows) {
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
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    auto f = fields(line);
    if (f.size() < 10 || !f[0].ends_with(':')) continue;
    auto local = parseProcEndpoint(f[1]);
    auto remote = parseProcEndpoint(f[2]);
    std::uint64_t uid = 0, inode = 0;
    if (!local || !remote || !parseDecimal(f[7], uid) || !parseDecimal(f[9], inode)) continue;
    ConnectionRow row{*local, *remote, std::nullopt};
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
    if (!rows) rows.emplace();
    auto parsed = parseProcNetTcp(*text);
    rows->insert(rows->end(), parsed.begin(), parsed.end());
  }
  return rows;
}

}  // namespace hv::platform
