#pragma once
// A loopback web server on its own thread, and a client that speaks to it in raw bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>

#include "novnc/routes.hpp"
#include "novnc/tree.hpp"
#include "web/web_server.hpp"

namespace hv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using HttpResponse = http::response<http::string_body>;

inline std::string text(beast::string_view value) { return std::string(value.data(), value.size()); }

// The routing table of the VNC page over `entries`, with `websocket` and `websocketSubtree` in
// place of the bridge, served on loopback until the object goes.
class ServerThread {
 public:
  explicit ServerThread(std::vector<web::Route> routes) : server(std::move(routes)) {
    auto listened = server.listen();
    EXPECT_TRUE(listened.has_value());
    port = listened.value_or(0);
    thread = std::thread([this] { served = server.serve(); });
  }
  ~ServerThread() {
    server.close();
    thread.join();
  }

  web::WebServer server;
  std::uint16_t port = 0;
  Result<> served;

 private:
  std::thread thread;
};

// Answers every request with "<name> <target>", so a test sees which route took it.
class NamedHandler final : public web::Handler {
 public:
  explicit NamedHandler(std::string name) : name(std::move(name)) {}
  void ServeHTTP(web::ResponseWriter& response, const web::Request& request) override {
    web::Response reply{http::status::ok, 11};
    reply.set(http::field::content_type, "text/plain");
    reply.body() = name + " " + text(request.target());
    (void)response.send(std::move(reply));
  }

 private:
  std::string name;
};

inline std::vector<web::Route> pageRoutes(std::span<const novnc::Entry> entries,
                                             std::shared_ptr<web::Handler> websocket = nullptr,
                                             std::shared_ptr<web::Handler> websocketSubtree = nullptr,
                                             web::RegisteredTypes registered = {}) {
  auto tree = web::ResourceTree::open(entries, "novnc");
  EXPECT_TRUE(tree.has_value());
  if (!websocket) websocket = std::make_shared<NamedHandler>("websocket");
  if (!websocketSubtree) websocketSubtree = std::make_shared<NamedHandler>("websocket-subtree");
  return novnc::noVNCRoutes(std::move(*tree), websocket, websocketSubtree, std::move(registered));
}

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  void write(std::string_view bytes) { asio::write(socket, asio::buffer(bytes.data(), bytes.size())); }

  // Reads one response; a response to HEAD has no body whatever its Content-Length says.
  std::optional<HttpResponse> read(bool toHead = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(toHead);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }

  HttpResponse get(std::string_view target, std::string_view headers = {}, std::string_view method = "GET") {
    write(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
          std::string(headers) + "\r\n");
    auto response = read(method == "HEAD");
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response.value_or(HttpResponse{});
  }

  // True when the server has ended the connection: nothing more comes.
  bool closedByServer() {
    if (buffer.size() > 0) return false;
    char byte;
    beast::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Everything until the server closes.
  std::string readAll() {
    std::string all = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    char chunk[4096];
    beast::error_code ec;
    while (!ec) {
      auto n = socket.read_some(asio::buffer(chunk), ec);
      all.append(chunk, n);
    }
    return all;
  }

  asio::io_context io;
  tcp::socket socket{io};
  beast::flat_buffer buffer;
};

}  // namespace hv::test
