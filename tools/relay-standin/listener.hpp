#pragma once
// One named TLS endpoint of the stand-in: its certificate, its listening sockets, and the sessions
// it accepts.

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"
#include "options.hpp"
#include "services.hpp"

namespace standin {

class Listener {
 public:
  Listener(boost::asio::io_context& io, const EndpointConfig& endpoint, const Options& options,
           Services& services);

  // Loads the certificate and binds every address of the endpoint; announces each one.
  hv::Result<> open();

 private:
  hv::Result<> configureTls();
  void accept(boost::asio::ip::tcp::acceptor& acceptor);

  boost::asio::io_context& io_;
  const EndpointConfig& endpoint_;
  const Options& options_;
  Services& services_;
  boost::asio::ssl::context tls_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
};

}  // namespace standin
