#pragma once
// What is said to a proxy and what it answers, apart from the network: the HTTP CONNECT request
// and its reply (RFC 9110 section 9.3.6), and SOCKS5 (RFC 1928) with username and password
// (RFC 1929).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hv::relay {

// Longest reply header and body taken from an HTTP proxy; a proxy's error page fits many times.
inline constexpr std::size_t connectReplyHeaderLimit = 16 * 1024;
inline constexpr std::size_t connectReplyBodyLimit = 64 * 1024;

// "CONNECT target HTTP/1.1" with its Host field and, when given, a Proxy-Authorization field
// carrying `authorization` ("Basic ...", "Negotiate ...").
std::string connectRequest(std::string_view target, std::string_view authorization = {});

// The field value for Basic authentication with `user` and `password` (RFC 7617).
std::string basicAuthorization(std::string_view user, std::string_view password);

// The field value carrying a token of `scheme` ("Negotiate", "NTLM") in base64 (RFC 4559).
std::string tokenAuthorization(std::string_view scheme, std::span<const std::uint8_t> token);

// What a proxy's challenges say to `scheme`, whose name is matched without regard to case.
struct SchemeChallenge {
  bool offered = false;
  std::vector<std::uint8_t> token;  // the first challenge's token, decoded; empty when it has none
};
// Fails when the challenge's token is not base64.
Result<SchemeChallenge> schemeChallenge(const std::vector<std::string>& challenges, std::string_view scheme);

struct ConnectReply {
  unsigned status = 0;
  std::string reason;
  std::vector<std::string> challenges;  // each Proxy-Authenticate field's value, in order
  bool keepAlive = false;               // the proxy keeps the connection for another request
};

// Reads a proxy's reply to CONNECT from the bytes as they arrive. A 2xx reply ends with its
// header: what follows belongs to the tunnel. Any other reply is read to the end of its body, so
// that the same connection may carry the next round of an authentication exchange.
class ConnectReplyReader {
 public:
  ConnectReplyReader();
  ~ConnectReplyReader();
  ConnectReplyReader(const ConnectReplyReader&) = delete;
  ConnectReplyReader& operator=(const ConnectReplyReader&) = delete;

  // Takes the next bytes of the connection. Fails on a malformed or oversized reply.
  Result<> put(std::span<const char> bytes);
  // Takes the end of the connection: the end of a reply whose body runs to it, or a reply cut
  // short.
  Result<> putEnd();
  // The whole reply has been read.
  bool done() const;
  const ConnectReply& reply() const;
  // Bytes taken past the end of the reply.
  std::string_view leftover() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The scheme names of `challenges` ("Basic", "Negotiate"), each once, in order.
std::vector<std::string> challengeSchemes(const std::vector<std::string>& challenges);

// SOCKS5: the greeting offering "no authentication", and "username/password" as well when
// `withPassword`.
std::vector<std::uint8_t> socksGreeting(bool withPassword);
// The method the proxy chose from the greeting's two-byte answer: 0 or 2; fails on anything else.
Result<std::uint8_t> socksChosenMethod(std::span<const std::uint8_t> answer);
// The username/password request (RFC 1929); fails when either is longer than 255 bytes.
Result<std::vector<std::uint8_t>> socksPasswordRequest(std::string_view user, std::string_view password);
// Whether the two-byte answer to the username/password request accepts it.
Result<> socksPasswordAccepted(std::span<const std::uint8_t> answer);
// The CONNECT request for `host` (an address literal, or a name of up to 255 bytes) and `port`.
Result<std::vector<std::uint8_t>> socksConnectRequest(std::string_view host, std::uint16_t port);
// The full length of the proxy's reply to CONNECT, from its first five bytes.
Result<std::size_t> socksReplyLength(std::span<const std::uint8_t> firstFive);
// Whether the reply grants the connection; the failure names the proxy's reason.
Result<> socksReplyGranted(std::span<const std::uint8_t> reply);

}  // namespace hv::relay
