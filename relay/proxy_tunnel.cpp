#include "relay/proxy_tunnel.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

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

Result<> connectThroughHttp(Exchange& exchange, const ProxyServer& proxy, const std::string& target) {
  const std::string name = "proxy " + proxy.name();
  std::string authorization;
  bool withCredentials = proxy.user.has_value();
  // Basic credentials go with the first request, as curl sends them: a proxy that wants them
  // would only ask.
  if (withCredentials) authorization = basicAuthorization(*proxy.user, proxy.password.value_or(""));
  std::string request = connectRequest(target, authorization);
  if (auto code = exchange.write(asio::buffer(request))) {
    return fail(name + " failed during CONNECT to " + target + ": " + errorText(code), ErrorKind::proxy);
  }
  ConnectReplyReader reader;
  std::array<char, 4096> buffer;
  while (!reader.done()) {
    std::size_t got = 0;
    auto code = exchange.readSome(asio::buffer(buffer), got);
    Result<> taken;
    if (code == asio::error::eof) {
      taken = reader.putEnd();
    } else if (code) {
      return fail(name + " failed during CONNECT to " + target + ": " + errorText(code), ErrorKind::proxy);
    } else {
      taken = reader.put(std::span<const char>(buffer.data(), got));
    }
    if (!taken) {
      return fail(name + " gave a bad answer to CONNECT to " + target + ": " + taken.error().message,
                  ErrorKind::proxy);
    }
    // A reply that is neither whole nor taken up again stops here: the connection is over.
    if (code == asio::error::eof) break;
    // Only a 2xx reply ends the header's reading; a refusal is decided on its header alone.
    if (reader.reply().status != 0 && !reader.done() && (reader.reply().status < 200 || reader.reply().status >= 300)) {
      break;
    }
  }
  const ConnectReply& reply = reader.reply();
  if (reply.status >= 200 && reply.status < 300) {
    // The relay says nothing before the handshake: bytes here would come from the proxy.
    if (!reader.leftover().empty()) {
      return fail(name + " sent data after granting CONNECT to " + target, ErrorKind::proxy);
    }
    return {};
  }
  if (reply.status == 407) {
    if (withCredentials) return fail(name + " refused the credentials given for it", ErrorKind::proxy);
    auto schemes = challengeSchemes(reply.challenges);
    if (schemes.empty()) return fail(name + " asks for authentication", ErrorKind::proxy);
    return fail(name + " asks for authentication (" + joinSchemes(schemes) + ")", ErrorKind::proxy);
  }
  std::string status = std::to_string(reply.status);
  if (!reply.reason.empty()) status += " " + reply.reason;
  return fail(name + " refused CONNECT to " + target + ": " + status, ErrorKind::proxy);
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

Result<tcp::socket> openProxyTunnel(asio::io_context& io, const ProxyServer& proxy, const HostPort& target,
                                    Clock::time_point deadline) {
  const std::string name = "proxy " + proxy.name();
  auto addresses = resolveAddresses(proxy.host, proxy.port, deadline);
  if (!addresses) return std::unexpected(Error{name + " cannot be found: " + addresses.error().message, ErrorKind::proxy});
  auto socket = connectFirst(io, *addresses, deadline);
  if (!socket) return std::unexpected(Error{name + " cannot be reached: " + socket.error().message, ErrorKind::proxy});
  Exchange exchange(io, *socket, deadline);
  Result<> tunnel = proxy.kind == ProxyKind::http
                        ? connectThroughHttp(exchange, proxy, joinHostPort(target.host, target.port))
                        : connectThroughSocks(io, exchange, proxy, target, deadline);
  if (!tunnel) return std::unexpected(tunnel.error());
  return std::move(*socket);
}

}  // namespace hv::relay
