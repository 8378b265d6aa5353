#include "relay/proxy_dialog.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <optional>

#include "base/ascii.hpp"

namespace hv::relay {
namespace {

namespace http = boost::beast::http;

}  // namespace

std::string connectRequest(std::string_view target, std::string_view authorization) {
  std::string request = "CONNECT ";
  request += target;
  request += " HTTP/1.1\r\nHost: ";
  request += target;
  request += "\r\n";
  if (!authorization.empty()) {
    request += "Proxy-Authorization: ";
    request += authorization;
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string pair(user);
  pair += ':';
  pair += password;
  return tokenAuthorization("Basic", {reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()});
}

std::string tokenAuthorization(std::string_view scheme, std::span<const std::uint8_t> token) {
  namespace base64 = boost::beast::detail::base64;
  std::string value(scheme);
  value += ' ';
  std::size_t at = value.size();
  value.resize(at + base64::encoded_size(token.size()));
  value.resize(at + base64::encode(value.data() + at, token.data(), token.size()));
  return value;
}

// Beast parses the reply's header. A refusal's body is skipped here by its Content-Length, the
// one way a proxy marks the end of a reply it means to follow with another on the same
// connection; any other body runs to the connection's end, where the reply is taken as read.
// Interim replies (1xx) before the final one are passed over, as RFC 9110 section 15.2 has a
// client do; the header limit covers them and the final reply's header together.
struct ConnectReplyReader::State {
  std::optional<http::response_parser<http::empty_body>> parser;
  std::size_t interimBytes = 0;  // of the interim replies passed over
  std::size_t headerBytes = 0;   // of the current reply's header so far
  std::string pending;           // bytes taken but not yet parsed
  std::string leftover;          // bytes past the end of the reply
  ConnectReply reply;
  std::uint64_t bodyLeft = 0;
  bool headerDone = false;
  bool bodyToEnd = false;
  bool done = false;

  State() { startReply(); }

  std::size_t headerRoom() const { return connectReplyHeaderLimit - interimBytes; }

  void startReply() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(headerRoom()));
    headerBytes = 0;
  }

  // 100 Continue, 102 Processing, 103 Early Hints and any other 1xx but 101: a final reply follows.
  // 101 switches protocols, which only a request with Upgrade asks for: to CONNECT it is a final
  // reply, and not a grant.
  static bool interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

  // Parses what is pending up to the end of the final reply's header; false while more is needed.
  Result<bool> parseHeader() {
    for (;;) {
      boost::beast::error_code code;
      std::size_t used = parser->put(boost::asio::buffer(pending), code);
      // Beast may take the status line before the header is whole; the rest waits for the
      // header's end, and the limit bounds what is kept meanwhile.
      pending.erase(0, used);
      headerBytes += used;
      if (code == http::error::need_more) {
        if (headerBytes + pending.size() > headerRoom()) return fail("oversized reply");
        return false;
      }
      if (code == http::error::header_limit || code == http::error::body_limit ||
          code == http::error::buffer_overflow) {
        return fail("oversized reply");
      }
      if (code) return fail("malformed reply (" + code.message() + ")");
      if (!parser->is_header_done()) return false;
      if (!interim(parser->get().result_int())) return true;
      interimBytes += headerBytes;
      if (interimBytes >= connectReplyHeaderLimit) return fail("oversized reply");
      startReply();
    }
  }

  Result<> takeHeader() {
    const auto& message = parser->get();
    reply.status = message.result_int();
    // Beast takes any three digits; a status is 100 to 599.
    if (reply.status < 100 || reply.status > 599) {
      return fail("malformed reply (status " + std::to_string(reply.status) + ")");
    }
    reply.reason = std::string(message.reason());
    for (const auto& field : message) {
      if (field.name() == http::field::proxy_authenticate) reply.challenges.emplace_back(field.value());
    }
    reply.keepAlive = message.keep_alive();
    headerDone = true;
    bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if ((reply.status >= 200 && reply.status < 300) || bodiless) {
      done = true;
    } else if (!parser->chunked() && parser->content_length()) {
      if (*parser->content_length() > connectReplyBodyLimit) return fail("oversized reply");
      bodyLeft = *parser->content_length();
    } else {
      bodyToEnd = true;
      reply.keepAlive = false;
    }
    return {};
  }
};

ConnectReplyReader::ConnectReplyReader() : state_(std::make_unique<State>()) {}
ConnectReplyReader::~ConnectReplyReader() = default;

Result<> ConnectReplyReader::put(std::span<const char> bytes) {
  State& s = *state_;
  if (s.done) {
    s.leftover.append(bytes.data(), bytes.size());
    return {};
  }
  if (s.bodyToEnd) return {};
  s.pending.append(bytes.data(), bytes.size());
  if (!s.headerDone) {
    auto parsed = s.parseHeader();
    if (!parsed) return std::unexpected(parsed.error());
    if (!*parsed) return {};
    if (auto taken = s.takeHeader(); !taken) return taken;
  }
  if (s.bodyToEnd) {
    s.pending.clear();
    return {};
  }
  if (!s.done) {
    std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(s.bodyLeft, s.pending.size()));
    s.pending.erase(0, skip);
    s.bodyLeft -= skip;
    if (s.bodyLeft == 0) s.done = true;
  }
  if (s.done) {
    s.leftover += s.pending;
    s.pending.clear();
  }
  return {};
}

Result<> ConnectReplyReader::putEnd() {
  State& s = *state_;
  if (s.done) return {};
  if (!s.bodyToEnd) return fail("reply cut short", ErrorKind::unexpectedEnd);
  s.done = true;
  return {};
}

bool ConnectReplyReader::done() const { return state_->done; }
const ConnectReply& ConnectReplyReader::reply() const { return state_->reply; }
std::string_view ConnectReplyReader::leftover() const { return state_->leftover; }

namespace {

// Calls `visit(scheme, rest)` for each challenge of the fields, in order, until it returns true.
// A field may hold several challenges separated by commas; each starts with its scheme, a token
// followed by a blank or the end, and what follows the blank is its token68 or its parameters.
template <typename Visit>
void forEachChallenge(const std::vector<std::string>& challenges, Visit visit) {
  for (const auto& challenge : challenges) {
    for (std::string_view part : splitList(challenge)) {
      auto space = std::min(part.find_first_of(" \t"), part.size());
      if (visit(part.substr(0, space), trimOWS(part.substr(space)))) return;
    }
  }
}

// The token68 of a challenge (RFC 9110 section 11.2) in base64: the letters, digits, "+" and "/"
// of whole groups of four, the last padded with "=".
Result<std::vector<std::uint8_t>> decodeToken(std::string_view text) {
  namespace base64 = boost::beast::detail::base64;
  auto isBase64 = [](char c) { return isAsciiAlphanumeric(c) || c == '+' || c == '/'; };
  std::size_t data = text.size();
  while (data > 0 && text[data - 1] == '=') --data;
  bool wellFormed = text.size() % 4 == 0 && text.size() - data <= 2 &&
                    std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(data), isBase64);
  if (!wellFormed) return fail("a token that is not base64");
  std::vector<std::uint8_t> token(base64::decoded_size(text.size()));
  token.resize(base64::decode(token.data(), text.data(), text.size()).first);
  return token;
}

}  // namespace

std::vector<std::string> challengeSchemes(const std::vector<std::string>& challenges) {
  std::vector<std::string> schemes;
  forEachChallenge(challenges, [&](std::string_view scheme, std::string_view) {
    // A parameter of the challenge before, which holds "=", is no scheme.
    bool isScheme = !scheme.empty() && scheme.find('=') == std::string_view::npos &&
                    std::all_of(scheme.begin(), scheme.end(), isTokenChar);
    if (isScheme && std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
      schemes.emplace_back(scheme);
    }
    return false;
  });
  return schemes;
}

Result<SchemeChallenge> schemeChallenge(const std::vector<std::string>& challenges, std::string_view scheme) {
  Result<SchemeChallenge> found = SchemeChallenge{};
  forEachChallenge(challenges, [&](std::string_view name, std::string_view rest) {
    if (!equalsIgnoringAsciiCase(name, scheme)) return false;
    found = SchemeChallenge{true, {}};
    if (rest.empty()) return true;
    auto token = decodeToken(rest);
    if (!token) {
      found = std::unexpected(token.error());
    } else {
      found->token = std::move(*token);
    }
    return true;
  });
  return found;
}

std::vector<std::uint8_t> socksGreeting(bool withPassword) {
  if (withPassword) return {5, 2, 0, 2};
  return {5, 1, 0};
}

Result<std::uint8_t> socksChosenMethod(std::span<const std::uint8_t> answer) {
  if (answer.size() != 2 || answer[0] != 5) return fail("not a SOCKS5 proxy");
  if (answer[1] == 0 || answer[1] == 2) return answer[1];
  if (answer[1] == 0xFF) return fail("accepts none of the offered authentication methods");
  return fail("chose an authentication method that was not offered");
}

Result<std::vector<std::uint8_t>> socksPasswordRequest(std::string_view user, std::string_view password) {
  if (user.size() > 255 || password.size() > 255) return fail("user name or password longer than SOCKS5 allows");
  std::vector<std::uint8_t> request{1, static_cast<std::uint8_t>(user.size())};
  request.insert(request.end(), user.begin(), user.end());
  request.push_back(static_cast<std::uint8_t>(password.size()));
  request.insert(request.end(), password.begin(), password.end());
  return request;
}

Result<> socksPasswordAccepted(std::span<const std::uint8_t> answer) {
  if (answer.size() != 2 || answer[0] != 1) return fail("malformed answer to the credentials");
  if (answer[1] != 0) return fail("refused the credentials given for it");
  return {};
}

Result<std::vector<std::uint8_t>> socksConnectRequest(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> request{5, 1, 0};
  boost::system::error_code code;
  auto address = boost::asio::ip::make_address(std::string(host), code);
  if (!code && address.is_v4()) {
    request.push_back(1);
    auto bytes = address.to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else if (!code) {
    request.push_back(4);
    auto bytes = address.to_v6().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    if (host.empty() || host.size() > 255) return fail("host name unfit for SOCKS5");
    request.push_back(3);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return request;
}

Result<std::size_t> socksReplyLength(std::span<const std::uint8_t> firstFive) {
  if (firstFive.size() < 5 || firstFive[0] != 5) return fail("not a SOCKS5 reply");
  switch (firstFive[3]) {
    case 1: return std::size_t{4 + 4 + 2};
    case 4: return std::size_t{4 + 16 + 2};
    case 3: return std::size_t{4 + 1} + firstFive[4] + 2;
    default: return fail("SOCKS5 reply with an unknown address type");
  }
}

Result<> socksReplyGranted(std::span<const std::uint8_t> reply) {
  if (reply.size() < 2 || reply[0] != 5) return fail("not a SOCKS5 reply");
  switch (reply[1]) {
    case 0: return {};
    case 1: return fail("general SOCKS server failure");
    case 2: return fail("connection not allowed by ruleset");
    case 3: return fail("network unreachable");
    case 4: return fail("host unreachable");
    case 5: return fail("connection refused");
    case 6: return fail("TTL expired");
    case 7: return fail("command not supported");
    case 8: return fail("address type not supported");
    default: return fail("unknown SOCKS5 failure " + std::to_string(reply[1]));
  }
}

}  // namespace hv::relay
