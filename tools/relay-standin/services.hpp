#pragma once
// Built-in far ends for tunnels, so a token can lead somewhere without a real server: "echo" sends
// every byte back, "discard" swallows them. Each listens on a loopback port of its own, so a
// tunnel always joins a plain TCP target, built-in or not.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace standin {

class Services {
 public:
  explicit Services(boost::asio::io_context& io);
  hv::Result<> open();

  // The loopback port of a built-in service by name, if `name` is one.
  std::optional<std::uint16_t> port(std::string_view name) const;

 private:
  void accept(boost::asio::ip::tcp::acceptor& acceptor, bool echo);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor echo_;
  boost::asio::ip::tcp::acceptor discard_;
};

}  // namespace standin
