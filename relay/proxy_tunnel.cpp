#include "relay/proxy_tunnel.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "relay/attempt.hpp"
#include "relay/proxy_dialog.hpp"

namespace hv::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::Clock;

std::string errorText(const boost::system::error_code& code) {
  if (code == asio::error::timed_out) return "i/o timeout";
  if (code == asio::error::eof) return "connection closed by the proxy";
  return lowerFirstLetter(code.message());
}

// One exchange with the proxy over `socket`, bounded by the attempt's deadline.
class Exchange {
 public:
  Exchange(asio::io_context& io, tcp::socket& socket, Clock::time_point deadline)
      : io_(io), socket_(socket), deadline_(deadline) {}

  boost::system::error_code write(asio::const_buffer bytes) {
    return run([&](auto done) { asio::async_write(socket_, bytes, done); });
  }

  boost::system::error_code readExactly(asio::mutable_buffer bytes) {
    return run([&](auto done) { asio::async_read(socket_, bytes, done); });
  }

  boost::system::error_code readSome(asio::mutable_buffer bytes, std::size_t& got) {
    return run([&](auto done) { socket_.async_read_some(bytes, done); }, &got);
  }

 private:
  template <class Start>
  boost::system::error_code run(Start start, std::size_t* got = nullptr) {
    std::optional<boost::system::error_code> result;
    start([&](const boost::system::error_code& code, std::size_t n) {
      result = code;
      if (got != nullptr) *got = n;
    });
    io_.restart();
    io_.run_until(deadline_);
    if (!result) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  asio::io_context& io_;
  tcp::socket& socket_;
  Clock::time_point deadline_;
};

std::string joinSchemes(const std::vector<std::string>& schemes) {
  std::string text;
  for (const auto& scheme : schemes) {
    if (!text.empty()) text += ", ";
    text += scheme;
  }
  return text;
}

// A proxy's answer to one CONNECT request.
struct ConnectAnswer {
  ConnectReply reply;
  std::string leftover;   // bytes past the end of the reply
  bool reusable = false;  // the connection may carry the next request
};

bool isClosing(const boost::system::error_code& code) {
  return code == asio::error::eof || code == asio::error::connection_reset || code == asio::error::broken_pipe;
}

// Sends one CONNECT request and reads the proxy's answer, starting with `carried`, what the last
// answer on this connection left. While `during` names a scheme, a connection that ends before
// any of the answer arrives is reported as the proxy ending that scheme's exchange, with the kind
// ErrorKind::unexpectedEnd.
Result<ConnectAnswer> askConnect(Exchange& exchange, const std::string& name, const std::string& target,
                                 std::string_view authorization, std::string_view carried,
                                 std::string_view during = {}) {
  auto closedDuring = [&] {
    return fail(name + " closed the connection during " + std::string(during) + " authentication",
                ErrorKind::unexpectedEnd);
  };
  std::string request = connectRequest(target, authorization);
  if (auto code = exchange.write(asio::buffer(request))) {
    if (!during.empty() && isClosing(code)) return closedDuring();
    return fail(name + " failed during CONNECT to " + target + ": " + errorText(code), ErrorKind::proxy);
  }
  ConnectReplyReader reader;
  bool gotAny = !carried.empty();
  bool ended = false;
  Result<> taken;
  if (!carried.empty()) taken = reader.put(carried);
  std::array<char, 4096> buffer;
  while (taken && !reader.done()) {
    // A refusal is decided on its header alone, but for a 407 that keeps the connection: it is
    // read to its end, where the answer to the next round starts.
    const ConnectReply& reply = reader.reply();
    bool refusal = reply.status != 0 && (reply.status < 200 || reply.status >= 300);
    if (refusal && (reply.status != 407 || !reply.keepAlive)) break;
    std::size_t got = 0;
    auto code = exchange.readSome(asio::buffer(buffer), got);
    if (code && !during.empty() && !gotAny && isClosing(code)) return closedDuring();
    if (code == asio::error::eof) {
      ended = true;
      taken = reader.putEnd();
    } else if (code) {
      return fail(name + " failed during CONNECT to " + target + ": " + errorText(code), ErrorKind::proxy);
    } else {
      gotAny = gotAny || got > 0;
      taken = reader.put(std::span<const char>(buffer.data(), got));
    }
    if (ended) break;
  }
  if (!taken) {
    return fail(name + " gave a bad answer to CONNECT to " + target + ": " + taken.error().message, ErrorKind::proxy);
  }
  return ConnectAnswer{reader.reply(), std::string(reader.leftover()),
                       reader.done() && !ended && reader.reply().keepAlive};
}

// "proxy ... asks for authentication (Negotiate, Basic)", from the schemes the answer offers.
std::string asksForAuthentication(const std::string& name, const ConnectReply& reply) {
  auto schemes = challengeSchemes(reply.challenges);
  if (schemes.empty()) return name + " asks for authentication";
  return name + " asks for authentication (" + joinSchemes(schemes) + ")";
}

// The outcome of an answer that ends the exchange: the tunnel, or the proxy's refusal.
Result<> grantedOrRefused(const std::string& name, const std::string& target, const ConnectAnswer& answer,
                          bool withCredentials) {
  const ConnectReply& reply = answer.reply;
  if (reply.status >= 200 && reply.status < 300) {
    // The relay says nothing before the handshake: bytes here would come from the proxy.
    if (!answer.leftover.empty()) return fail(name + " sent data after granting CONNECT to " + target, ErrorKind::proxy);
    return {};
  }
  if (reply.status == 407) {
    if (withCredentials) return fail(name + " refused the credentials given for it", ErrorKind::proxy);
    return fail(asksForAuthentication(name, reply), ErrorKind::proxy);
  }
  std::string status = std::to_string(reply.status);
  if (!reply.reason.empty()) status += " " + reply.reason;
  return fail(name + " refused CONNECT to " + target + ": " + status, ErrorKind::proxy);
}

// A new connection to the proxy, in place of one it closed.
using Redial = std::function<Result<>()>;

// Answers a proxy's 407 with the user's logon (RFC 4559; NTLM over HTTP the same way): the
// client's token, the proxy's in a 407 of its own, and so on until the proxy grants or refuses
// CONNECT, all on one connection, which the proxy's tokens are bound to.
Result<> authenticateWithLogon(Exchange& exchange, const std::string& name, const std::string& host,
                               const std::string& target, ConnectAnswer answer, const LogonSource& logonSource,
                               const Redial& redial) {
  auto schemes = challengeSchemes(answer.reply.challenges);
  auto offered = [&](std::string_view scheme) {
    return std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) { return equalsIgnoringAsciiCase(s, scheme); });
  };
  // Negotiate first: Kerberos where the domain offers it, NTLM inside it where not.
  std::unique_ptr<platform::LogonAuthentication> logon;
  std::string scheme;
  std::vector<std::uint8_t> token;
  std::optional<Error> unusable;
  for (const char* candidate : {"Negotiate", "NTLM"}) {
    if (!offered(candidate)) continue;
    auto made = logonSource(candidate, host);
    if (made == nullptr) continue;
    auto first = made->step({});
    if (!first || first->empty()) {
      if (!unusable) unusable = first ? Error{"cannot use your logon for " + std::string(candidate)} : first.error();
      continue;
    }
    logon = std::move(made);
    scheme = candidate;
    token = std::move(*first);
    break;
  }
  if (logon == nullptr) {
    std::string asks = asksForAuthentication(name, answer.reply);
    return fail(unusable ? asks + ": " + unusable->message : asks, ErrorKind::proxy);
  }

  bool redialed = false;
  for (int round = 1;; ++round) {
    const std::string authorization = tokenAuthorization(scheme, token);
    if (!answer.reusable) {
      // A proxy that ends the connection with its first 407 gets the first token on a new one.
      // Once it has sent a token of its own, the exchange is bound to the connection it closed.
      if (round > 1) return fail(name + " closed the connection during " + scheme + " authentication", ErrorKind::proxy);
      if (auto again = redial(); !again) return again;
      redialed = true;
      answer.leftover.clear();
    }
    auto next = askConnect(exchange, name, target, authorization, answer.leftover, scheme);
    if (!next && next.error().kind == ErrorKind::unexpectedEnd && round == 1 && !redialed) {
      // The same for a proxy that closed it with its first 407 without saying so.
      if (auto again = redial(); !again) return again;
      redialed = true;
      next = askConnect(exchange, name, target, authorization, {}, scheme);
    }
    if (!next) return std::unexpected(Error{next.error().message, ErrorKind::proxy});
    answer = std::move(*next);
    if (answer.reply.status != 407) return grantedOrRefused(name, target, answer, false);

    auto challenge = schemeChallenge(answer.reply.challenges, scheme);
    if (!challenge) return fail(name + " sent a malformed " + scheme + " challenge", ErrorKind::proxy);
    // A bare challenge, or none of this scheme, after a token: the proxy turned the logon down.
    if (challenge->token.empty() || logon->complete()) {
      return fail(name + " refused " + scheme + " authentication with your logon", ErrorKind::proxy);
    }
    if (round == logonRoundLimit) {
      return fail(name + " asked for more than " + std::to_string(logonRoundLimit) + " rounds of " + scheme +
                      " authentication",
                  ErrorKind::proxy);
    }
    auto reply = logon->step(challenge->token);
    if (!reply) return fail(name + " " + scheme + " authentication failed: " + reply.error().message, ErrorKind::proxy);
    if (reply->empty()) return fail(name + " refused " + scheme + " authentication with your logon", ErrorKind::proxy);
    token = std::move(*reply);
  }
}

Result<> connectThroughHttp(Exchange& exchange, const ProxyServer& proxy, const std::string& target,
                            const LogonSource& logon, const Redial& redial) {
  const std::string name = "proxy " + proxy.name();
  const bool withCredentials = proxy.user.has_value();
  // Basic credentials go with the first request, as curl sends them: a proxy that wants them
  // would only ask.
  std::string authorization;
  if (withCredentials) authorization = basicAuthorization(*proxy.user, proxy.password.value_or(""));
  auto answer = askConnect(exchange, name, target, authorization, {});
  if (!answer) return std::unexpected(answer.error());
  if (answer->reply.status == 407 && !withCredentials) {
    return authenticateWithLogon(exchange, name, proxy.host, target, std::move(*answer), logon, redial);
  }
  return grantedOrRefused(name, target, *answer, withCredentials);
}

Result<> connectThroughSocks(asio::io_context& io, Exchange& exchange, const ProxyServer& proxy,
                             const HostPort& target, Clock::time_point deadline) {
  const std::string name = "proxy " + proxy.name();
  const std::string targetText = joinHostPort(target.host, target.port);
  auto broken = [&](const boost::system::error_code& code) {
    return fail(name + " failed during the SOCKS5 exchange: " + errorText(code), ErrorKind::proxy);
  };
  auto refused = [&](const Error& why) { return fail(name + " " + why.message, ErrorKind::proxy); };

  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
  if (error != std::errc() || end != target.port.data() + target.port.size()) return fail("invalid port " + target.port);
  // socks5 leaves the name to this side; socks5h hands it to the proxy.
  std::string host = target.host;
  if (proxy.kind == ProxyKind::socks5) {
    auto addresses = resolveAddresses(target.host, target.port, deadline);
    if (!addresses) return std::unexpected(addresses.error());
    host = addresses->front().address().to_string();
  }
  auto request = socksConnectRequest(host, port);
  if (!request) return std::unexpected(request.error());
  (void)io;

  bool withPassword = proxy.user.has_value();
  auto greeting = socksGreeting(withPassword);
  if (auto code = exchange.write(asio::buffer(greeting))) return broken(code);
  std::array<std::uint8_t, 2> choice;
  if (auto code = exchange.readExactly(asio::buffer(choice))) return broken(code);
  auto method = socksChosenMethod(choice);
  if (!method) return refused(method.error());
  if (*method == 2) {
    if (!withPassword) return fail(name + " asks for authentication", ErrorKind::proxy);
    auto login = socksPasswordRequest(*proxy.user, proxy.password.value_or(""));
    if (!login) return refused(login.error());
    if (auto code = exchange.write(asio::buffer(*login))) return broken(code);
    std::array<std::uint8_t, 2> answer;
    if (auto code = exchange.readExactly(asio::buffer(answer))) return broken(code);
    if (auto accepted = socksPasswordAccepted(answer); !accepted) return refused(accepted.error());
  }
  if (auto code = exchange.write(asio::buffer(*request))) return broken(code);
  // The reply is read to its last byte and no further: what follows is the relay's.
  std::vector<std::uint8_t> reply(5);
  if (auto code = exchange.readExactly(asio::buffer(reply))) return broken(code);
  if (auto granted = socksReplyGranted(reply); !granted) {
    return fail(name + " refused the connection to " + targetText + ": " + granted.error().message,
                ErrorKind::proxy);
  }
  auto length = socksReplyLength(reply);
  if (!length) return refused(length.error());
  reply.resize(*length);
  if (auto code = exchange.readExactly(asio::buffer(reply.data() + 5, reply.size() - 5))) return broken(code);
  return {};
}

}  // namespace

Result<ReachedProxy> reachProxy(asio::io_context& io, const ProxyServer& proxy, Clock::time_point deadline) {
  const std::string name = "proxy " + proxy.name();
  auto addresses = resolveAddresses(proxy.host, proxy.port, deadline);
  if (!addresses) return std::unexpected(Error{name + " cannot be found: " + addresses.error().message, ErrorKind::proxy});
  auto socket = connectFirst(io, *addresses, deadline);
  if (!socket) return std::unexpected(Error{name + " cannot be reached: " + socket.error().message, ErrorKind::proxy});
  return ReachedProxy{std::move(*socket), std::move(*addresses)};
}

Result<tcp::socket> openProxyTunnel(asio::io_context& io, ReachedProxy reached, const ProxyServer& proxy,
                                    const HostPort& target, Clock::time_point deadline, const LogonSource& logon) {
  const std::string name = "proxy " + proxy.name();
  tcp::socket& socket = reached.socket;
  Exchange exchange(io, socket, deadline);
  // The new connection takes the old one's place, under the same deadline.
  auto redial = [&]() -> Result<> {
    boost::system::error_code ignored;
    socket.close(ignored);
    io.restart();  // the exchange's last run may have left it stopped
    auto again = connectFirst(io, reached.addresses, deadline);
    if (!again) return std::unexpected(Error{name + " cannot be reached again: " + again.error().message, ErrorKind::proxy});
    socket = std::move(*again);
    return {};
  };
  Result<> tunnel = proxy.kind == ProxyKind::http
                        ? connectThroughHttp(exchange, proxy, joinHostPort(target.host, target.port), logon, redial)
                        : connectThroughSocks(io, exchange, proxy, target, deadline);
  if (!tunnel) return std::unexpected(tunnel.error());
  return std::move(socket);
}

Result<tcp::socket> openProxyTunnel(asio::io_context& io, const ProxyServer& proxy, const HostPort& target,
                                    Clock::time_point deadline, const LogonSource& logon) {
  auto reached = reachProxy(io, proxy, deadline);
  if (!reached) return std::unexpected(reached.error());
  return openProxyTunnel(io, std::move(*reached), proxy, target, deadline, logon);
}

}  // namespace hv::relay
