#pragma once
// The loopback web server's view of one request, shared by the file service and the WebSocket bridge.

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.hpp"

namespace hv::web {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What a handler may do with the connection its request came in on.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Writes one response on the connection.
  virtual Result<> send(Response response) = 0;

  // Takes the connection over from the server, which forgets it. `pending` receives the bytes the
  // client sent after the request head that the server has already read.
  virtual Result<tcp::socket> hijack(std::string& pending) = 0;

  // The client's address as "ip:port".
  virtual std::string remoteAddress() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& response, const Request& request) = 0;
};

}  // namespace hv::web
