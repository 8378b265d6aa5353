// Raw bytes from any local program (or a page the browser was tricked into) sent to the loopback
// web server: the real server, routes, file service and WebSocket upgrade, driven over loopback.
// Each input is one connection; the server must answer or close it, never crash or hang.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "novnc/routes.hpp"
#include "novnc/tree.hpp"
#include "web/websocket.hpp"

namespace {

using namespace hv::web;

// The bridge's upgrade and message reading, with the page's messages echoed instead of relayed.
class EchoWebSocket final : public Handler {
 public:
  void ServeHTTP(ResponseWriter& response, const Request& request) override {
    auto ws = upgrade(response, request);
    if (!ws) return;
    while (auto message = (*ws)->readMessage()) {
      if (!(*ws)->writeBinary(message->payload)) break;
    }
    (*ws)->close();
  }
};

// The server and its serving thread, for the life of the fuzzer: closed and joined as it exits.
struct ServedPage {
  explicit ServedPage(std::vector<Route> routes) : server(std::move(routes)) {}
  ~ServedPage() {
    server.close();
    if (serving.joinable()) serving.join();
  }
  WebServer server;
  std::jthread serving;
};

std::uint16_t startServer() {
  auto tree = ResourceTree::open(hv::novnc::entries(), "novnc");
  if (!tree) std::abort();
  RegisteredTypes registered = [](std::string_view) { return std::optional<std::string>(); };
  static ServedPage page(hv::novnc::noVNCRoutes(std::move(*tree), std::make_shared<EchoWebSocket>(),
                                                std::make_shared<EchoWebSocket>(), registered));
  auto port = page.server.listen();
  if (!port) std::abort();
  page.serving = std::jthread([] { (void)page.server.serve(); });
  return *port;
}

[[noreturn]] void hung(const char* what) {
  std::fprintf(stderr, "the server hung: %s\n", what);
  std::abort();
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd wait{fd, POLLOUT, 0};
    if (::poll(&wait, 1, 30000) != 1) hung("not reading");
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;  // the server has closed: it may refuse early
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads what the server sends until `enough` says so or the server closes.
template <class Enough>
std::string receive(int fd, int waitMs, Enough enough) {
  std::string got;
  char buffer[16384];
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, waitMs) != 1) return got;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
    if (enough(got)) return got;
  }
}

bool asksForUpgrade(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("upgrade") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint16_t port = startServer();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();

  // A WebSocket client waits for the 101 before it sends frames; anything else goes at once.
  auto headEnd = input.find("\r\n\r\n");
  bool sent = true;
  if (headEnd != std::string_view::npos && asksForUpgrade(input.substr(0, headEnd))) {
    sent = sendAll(fd, input.substr(0, headEnd + 4));
    if (sent) {
      (void)receive(fd, 2000, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
      sent = sendAll(fd, input.substr(headEnd + 4));
    }
  } else {
    sent = sendAll(fd, input);
  }
  ::shutdown(fd, SHUT_WR);
  // Every path ends: an answer and a close, or a close. Nothing the client sends keeps the
  // server waiting once the client has finished sending.
  auto started = std::chrono::steady_clock::now();
  // The limits are generous: a loaded machine must not pass for a hanging server.
  (void)receive(fd, 30000, [](const std::string&) { return false; });
  if (std::chrono::steady_clock::now() - started > std::chrono::seconds(29)) hung("no end after the client's end");
  ::close(fd);
  (void)sent;
  return 0;
}
