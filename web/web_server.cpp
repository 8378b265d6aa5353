#include "web/web_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.hpp"
#include "local/lingering_close.hpp"
#include "log/log.hpp"
#include "platform/connection_table.hpp"
#include "web/http_reply.hpp"
#include "web/url_path.hpp"

namespace hv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

// A browser's request head stays far below this; a bigger one is refused, not buffered.
constexpr std::uint32_t headerLimit = 64 * 1024;
// The page sends no bodies; this only keeps a stray one from filling memory.
constexpr std::uint64_t bodyLimit = 1024 * 1024;
// How long a closing connection waits for the client's end, so unread input does not turn the
// close into a reset that destroys the answer before the client has read it.
constexpr auto closeGrace = 500ms;


// A host and port, or an IP literal: no path, query, user or blank can hide in it.
bool validHost(std::string_view host) {
  return std::ranges::all_of(host, [](char c) {
    return isAsciiAlphanumeric(c) || std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
  });
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  namespace error = asio::error;
  return ec == error::connection_aborted || ec == error::no_descriptors || ec == error::no_buffer_space ||
         ec == error::no_memory || ec == error::try_again || ec == error::interrupted ||
         ec == error::connection_reset;
}

}  // namespace

struct WebServer::State {
  State(std::vector<Route> routes, local::PeerCheck admits)
      : routes(std::move(routes)), guard(io, std::move(admits), "the noVNC page's port") {}

  const std::vector<Route> routes;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Its summary timer runs on serve()'s thread; connections are admitted on their own.
  local::PortGuard guard;

  std::mutex mutex;
  std::condition_variable drained;
  std::set<tcp::socket*> live;  // connections being served and not taken over; guarded by mutex
  bool closing = false;         // guarded by mutex
  bool serving = false;         // serve() runs the io context; guarded by mutex
  std::atomic<std::size_t> threads{0};  // connections with a thread of their own, taken over ones too
  bool turningAway = false;             // a burst past the cap has been logged; touched by serve()'s thread
};

namespace {

struct Match {
  const Route* route = nullptr;
  bool exact = false;
};

Match match(const std::vector<Route>& routes, std::string_view path) {
  Match best;
  for (const auto& route : routes) {
    if (route.pattern == path) return {&route, true};
    bool subtree = route.pattern.ends_with('/') && path.starts_with(route.pattern);
    if (subtree && (!best.route || route.pattern.size() > best.route->pattern.size())) best.route = &route;
  }
  return best;
}

bool isPattern(const std::vector<Route>& routes, std::string_view path) {
  return std::ranges::any_of(routes, [&](const Route& route) { return route.pattern == path; });
}

class Connection final : public ResponseWriter {
 public:
  Connection(std::shared_ptr<WebServer::State> state, tcp::socket socket, std::string remote)
      : state_(std::move(state)), socket_(std::move(socket)), remote_(std::move(remote)) {}

  void run();

  Result<> send(Response response) override;
  Result<tcp::socket> hijack(std::string& pending) override;
  std::string remoteAddress() const override { return remote_; }

 private:
  bool enter();
  void leave();
  void answerReadError(const beast::error_code& ec);
  void handle(const Request& request);
  void refuse(const Request& request, http::status status, std::string_view text = {});
  void finish();

  std::shared_ptr<WebServer::State> state_;
  tcp::socket socket_;
  const std::string remote_;
  beast::flat_buffer buffer_;

  // The request being answered, and what has happened to it and to the connection so far.
  const Request* current_ = nullptr;
  bool responded_ = false;
  bool closeAfter_ = false;
  bool hijacked_ = false;
};

bool Connection::enter() {
  std::lock_guard lock(state_->mutex);
  if (state_->closing) return false;
  state_->live.insert(&socket_);
  return true;
}

void Connection::leave() {
  std::lock_guard lock(state_->mutex);
  if (state_->live.erase(&socket_)) state_->drained.notify_all();
}

void Connection::run() {
  if (!enter()) return;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(bodyLimit);
    beast::error_code ec;
    http::read_header(socket_, buffer_, parser, ec);
    // A request body must end where chunked coding says; any other coding leaves its end unknown,
    // and reading on to the end of the connection would swallow the requests behind it.
    if (!ec && parser.get().count(http::field::transfer_encoding) && !parser.chunked())
      ec = http::error::bad_transfer_encoding;
    if (!ec) http::read(socket_, buffer_, parser, ec);
    if (ec) {
      answerReadError(ec);
      break;
    }
    Request request = parser.release();
    current_ = &request;
    responded_ = false;
    handle(request);
    if (hijacked_) return;
    if (!responded_) (void)send(Response{http::status::ok, 11});
    if (closeAfter_) break;
  }
  finish();
  // close() may still shut the socket down until it has left the live set.
  leave();
  beast::error_code ec;
  socket_.close(ec);
}

void Connection::answerReadError(const beast::error_code& ec) {
  // A client that leaves between requests, or a broken connection, gets no answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
  if (&ec.category() != &http::make_error_code(http::error::bad_target).category()) return;
  auto status = ec == http::error::header_limit ? http::status::request_header_fields_too_large
                : ec == http::error::body_limit ? http::status::payload_too_large
                                                : http::status::bad_request;
  Request unreadable{http::verb::get, "/", 11};
  unreadable.keep_alive(false);
  current_ = &unreadable;
  responded_ = false;
  (void)send(textResponse(unreadable, status));
  current_ = nullptr;
}

void Connection::refuse(const Request& request, http::status status, std::string_view text) {
  auto response = textResponse(request, status, text);
  response.keep_alive(false);
  (void)send(std::move(response));
}

void Connection::handle(const Request& request) {
  // The parser takes HTTP/1.0 and HTTP/1.1 only; 1.1 requires exactly one Host.
  if (request.version() == 11 && request.count(http::field::host) != 1)
    return refuse(request, http::status::bad_request,
                  request.count(http::field::host) ? "400 Bad Request: too many Host headers"
                                                   : "400 Bad Request: missing required Host header");
  if (!validHost(stdView(request[http::field::host])))
    return refuse(request, http::status::bad_request, "400 Bad Request: malformed Host header");
  auto target = parseTarget(stdView(request.target()));
  if (!target) return refuse(request, http::status::bad_request, "400 Bad Request: malformed request target");
  if (target->path == "*") {
    if (request.method() != http::verb::options) return refuse(request, http::status::bad_request);
    (void)send(Response{http::status::ok, 11});
    return;
  }
  if (!unescapePath(target->path))
    return refuse(request, http::status::bad_request, "400 Bad Request: invalid URL escape");

  const auto& routes = state_->routes;
  std::string cleaned = cleanPath(target->path);
  auto found = match(routes, cleaned);
  if (!found.exact && !cleaned.ends_with('/') && isPattern(routes, cleaned + "/")) {
    (void)send(redirectResponse(request, http::status::moved_permanently, withQuery(cleaned + "/", target->query)));
    return;
  }
  if (cleaned != target->path) {
    (void)send(redirectResponse(request, http::status::moved_permanently, withQuery(cleaned, target->query)));
    return;
  }
  if (!found.route) {
    (void)send(textResponse(request, http::status::not_found, "404 page not found"));
    return;
  }
  try {
    found.route->handler->ServeHTTP(*this, request);
  } catch (const std::exception& e) {
    HV_LOG("http: panic serving", remote_ + ":", e.what());
    closeAfter_ = true;
  }
}

Result<> Connection::send(Response response) {
  if (hijacked_) return fail("http: connection has been taken over");
  if (responded_ || !current_) return fail("http: response already sent");
  unsigned code = response.result_int();
  bool informational = code < 200;
  bool bodyless = informational || code == 204 || code == 304;

  response.version(11);
  if (response.find(http::field::date) == response.end())
    response.set(http::field::date, httpDate(std::chrono::system_clock::now()));
  if (bodyless) {
    response.body().clear();
    if (code != 304) response.erase(http::field::content_length);
  } else if (response.find(http::field::content_length) == response.end()) {
    response.prepare_payload();
  }
  if (!informational) {
    responded_ = true;
    bool keep = current_->keep_alive() && response.keep_alive() && !closeAfter_;
    response.keep_alive(keep);
    if (keep && current_->version() == 10) response.set(http::field::connection, "keep-alive");
    if (!keep) closeAfter_ = true;
  }

  beast::error_code ec;
  if (bodyless || current_->method() == http::verb::head) {
    http::response_serializer<http::string_body> serializer{response};
    http::write_header(socket_, serializer, ec);
  } else {
    http::write(socket_, response, ec);
  }
  if (ec) {
    closeAfter_ = true;
    return fail(ec.message());
  }
  return {};
}

Result<tcp::socket> Connection::hijack(std::string& pending) {
  std::lock_guard lock(state_->mutex);
  if (hijacked_) return fail("http: connection has already been taken over");
  hijacked_ = true;
  state_->live.erase(&socket_);
  state_->drained.notify_all();
  pending = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  return std::move(socket_);
}

void Connection::finish() { local::closeWriteAndWait(socket_, std::chrono::steady_clock::now() + closeGrace); }

void startConnection(const std::shared_ptr<WebServer::State>& state, ThreadGroup& threads, tcp::socket socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  if (state->threads.load() >= maxServedConnections) {
    if (!std::exchange(state->turningAway, true)) {
      HV_LOG("http: turning away connections:", maxServedConnections, "are open already");
    }
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    return;
  }
  // A burst lasts until the server has room to spare again, so a steady flood is one line.
  if (state->threads.load() < maxServedConnections / 2) state->turningAway = false;
  ++state->threads;
  auto started = threads.start([state, socket = std::move(socket),
                                remote = platform::formatEndpoint(peer.address(), peer.port())]() mutable {
    struct Counted {
      std::atomic<std::size_t>& threads;
      ~Counted() { --threads; }
    } counted{state->threads};
    // What the libraries throw ends this connection alone.
    try {
      // Nothing is read from, or answered to, another user's process.
      if (!state->guard.admit(socket)) return;
      Connection(state, std::move(socket), std::move(remote)).run();
    } catch (const std::exception& e) {
      HV_LOG("http: connection from", remote, "failed:", e.what());
    }
  });
  if (!started) {
    --state->threads;
    HV_LOG("http: no thread for connection:", started.error());
  }
}

}  // namespace

WebServer::WebServer(std::vector<Route> routes, local::PeerCheck admits)
    : state_(std::make_shared<State>(std::move(routes), std::move(admits))) {}

WebServer::~WebServer() {
  close();
  threads_.join();
}

Result<std::uint16_t> WebServer::listen() {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto failed = [&](const char* step) {
    return fail("listen tcp 127.0.0.1:0: " + std::string(step) + ": " + ec.message());
  };
  state_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  state_->acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  auto local = state_->acceptor.local_endpoint(ec);
  if (ec) return failed("address");
  return local.port();
}

Result<> WebServer::serve() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing || state_->serving) return {};
    state_->serving = true;
  }
  Result<> outcome;
  asio::steady_timer backoff(state_->io);
  std::chrono::milliseconds delay{0};
  std::function<void()> acceptNext = [&] {
    state_->acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        delay = 0ms;
        startConnection(state_, threads_, std::move(socket));
        return acceptNext();
      }
      {
        std::lock_guard lock(state_->mutex);
        if (state_->closing) return;
      }
      if (!temporaryAcceptError(ec)) {
        outcome = fail(ec.message());
        // Nothing is accepted any more, and a summary's timer must not hold the server up.
        state_->guard.close();
        return;
      }
      // Out of descriptors or memory for a moment: try again a little later.
      delay = std::clamp(delay * 2, 5ms, 1000ms);
      HV_LOG("http: accept error:", ec.message() + ";", "retrying in", std::to_string(delay.count()) + "ms");
      backoff.expires_after(delay);
      backoff.async_wait([&](boost::system::error_code) { acceptNext(); });
    });
  };
  acceptNext();
  state_->io.run();
  std::lock_guard lock(state_->mutex);
  state_->serving = false;
  return outcome;
}

void WebServer::close() {
  std::unique_lock lock(state_->mutex);
  if (!state_->closing) {
    state_->closing = true;
    // While serve() runs, only its thread may touch the acceptor and the refusals' timer.
    auto closeAcceptor = [state = state_.get()] {
      boost::system::error_code ec;
      state->acceptor.close(ec);
      state->guard.close();
    };
    if (state_->serving) {
      asio::post(state_->io, closeAcceptor);
    } else {
      closeAcceptor();
    }
    // Wakes each connection's blocked read; the connection then ends on its own thread.
    for (auto* socket : state_->live) {
      boost::system::error_code ec;
      socket->shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  state_->drained.wait(lock, [&] { return state_->live.empty(); });
}

}  // namespace hv::web
