#pragma once
// The loopback HTTP/1.1 server of the VNC page: routes by path pattern, one thread per connection,
// keep-alive, and connections a handler may take over (the WebSocket bridge does).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/thread_group.hpp"
#include "web/http_handler.hpp"
#include "local/local_peer.hpp"

namespace hv::web {

struct Route {
  // "/x" matches exactly that path; "/x/" matches itself and every path below it. The most
  // specific pattern wins.
  std::string pattern;
  std::shared_ptr<Handler> handler;
};

// The most connections served at once, WebSockets taken over included, each a thread: far more
// than a browser opens to one host (6, and its WebSockets), and room for the page's files to be
// fetched by hundreds of connections at once. One past it is reset at once.
inline constexpr std::size_t maxServedConnections = 1024;

class WebServer {
 public:
  // Serves only connections that `admits` lets in: by default, the user's own processes'.
  explicit WebServer(std::vector<Route> routes, local::PeerCheck admits = local::ownedByThisUser);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens on 127.0.0.1 at a port the system chooses, and returns that port.
  Result<std::uint16_t> listen();

  // Accepts connections until close(), each on a thread of its own. Returns an error only when
  // accepting fails for good.
  Result<> serve();

  // Stops accepting, ends the connections still being served and waits for their threads.
  // Connections a handler has taken over are left to it; the server's end waits for them too.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  // One thread per connection, reaped as new ones come and joined when the server goes.
  ThreadGroup threads_;
};

}  // namespace hv::web
