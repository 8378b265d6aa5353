/*
 * Each built-in service listens on a loopback port the system picks when open() runs, and port()
 * reports it so a tunnel can connect there like any TCP target. Every accepted socket gets a
 * shared ServiceConnection, kept alive only by the handlers it has pending, and the acceptor then
 * waits for the next. Echo writes each chunk back before reading again; discard just reads again.
 */
#include "services.hpp"

#include <array>
#include <memory>

#include <boost/asio/write.hpp>

namespace standin {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// One connection of a built-in service: echoes or swallows until the peer ends, then closes.
class ServiceConnection : public std::enable_shared_from_this<ServiceConnection> {
 public:
  ServiceConnection(tcp::socket socket, bool echo) : socket_(std::move(socket)), echo_(echo) {}

  void read() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) {
        // The peer's end is passed on, so a tunnel to echo ends once the program's side has ended.
        self->socket_.shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      if (!self->echo_) return self->read();
      // Reading again only after the write completes lets one buffer serve, and a peer that never
      // reads its echoes stops its own sending.
      asio::async_write(self->socket_, asio::buffer(self->buffer_, n),
                        [self](error_code ec, std::size_t) {
                          if (!ec) self->read();
                        });
    });
  }

 private:
  tcp::socket socket_;
  bool echo_;
  std::array<std::uint8_t, 65536> buffer_;
};

}  // namespace

Services::Services(asio::io_context& io) : io_(io), echo_(io), discard_(io) {}

hv::Result<> Services::open() {
  for (auto* acceptor : {&echo_, &discard_}) {
    error_code ec;
    // Port 0 lets the system choose a free port, so port() only has an answer after open().
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return hv::fail("cannot open a built-in service: " + ec.message());
  }
  accept(echo_, true);
  accept(discard_, false);
  return {};
}

std::optional<std::uint16_t> Services::port(std::string_view name) const {
  if (name == "echo") return echo_.local_endpoint().port();
  if (name == "discard") return discard_.local_endpoint().port();
  return std::nullopt;
}

void Services::accept(tcp::acceptor& acceptor, bool echo) {
  acceptor.async_accept([this, &acceptor, echo](error_code ec, tcp::socket socket) {
    // After an accept error this service accepts nothing more.
    if (ec) return;
    std::make_shared<ServiceConnection>(std::move(socket), echo)->read();
    accept(acceptor, echo);
  });
}

}  // namespace standin
