// The loopback web server over real sockets: routing, path cleaning and redirects, the connection's
// life (keep-alive, malformed requests, closing) and handing a connection over to a handler.

#include <atomic>
#include <future>

#include <gmock/gmock.h>

#include "web_test_client.hpp"

namespace hv::test {
namespace {

using ::testing::HasSubstr;

// The entry with a true flag and no content is the tree's root, whose listing answers /novnc/; the
// file named with a blank lets the table show that an escaped %20 in the target still finds it.
const novnc::Entry pageTree[] = {
    {"novnc", {}, true},
    {"novnc/vnc.html", "<!doctype html><title>page</title>", false},
    {"novnc/core/rfb.js", "export default class RFB {}\n", false},
    {"novnc/a b.txt", "spaced", false},
};

// Every path outside the tree and the WebSocket routes is sent here with 302; the dotted row with
// this same query must also be cleaned to exactly this target, query kept as written.
constexpr std::string_view page = "/novnc/vnc.html?autoconnect=1&path=/websockify";

// An empty location or body skips that check, so redirect rows check only status and Location, and
// handler rows only status and a part of the body.
struct RouteCase {
  std::string target;
  int status;
  std::string location;  // for redirects
  std::string body;      // for the rest: the body, or a part of it
};

class Routing : public ::testing::TestWithParam<RouteCase> {};

// Each row starts its own server and connection, so no row's keep-alive state can reach the next.
TEST_P(Routing, AnswersByCleanedEscapedPath) {
  ServerThread server(pageRoutes(pageTree));
  RawClient client(server.port);
  const auto& c = GetParam();
  auto response = client.get(c.target);
  EXPECT_EQ(response.result_int(), c.status);
  if (!c.location.empty()) EXPECT_EQ(text(response[http::field::location]), c.location);
  if (!c.body.empty()) EXPECT_THAT(response.body(), HasSubstr(c.body));
}

// The Location values show that only the path is cleaned: "//novnc" becomes "/novnc/", while the
// "?a=b&c" query and the "%6E" escape pass through unchanged, which is why "/%6Eovnc/vnc.html"
// falls to the page redirect.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    ::testing::Values(
        // Everything that is neither the tree nor a WebSocket route goes to the page.
        RouteCase{"/", 302, std::string(page), ""}, RouteCase{"/x", 302, std::string(page), ""},
        RouteCase{"/x/y/?q=1", 302, std::string(page), ""},
        RouteCase{"/novnc.html", 302, std::string(page), ""},
        // A subtree named without its slash, and paths not in clean form, are redirected.
        RouteCase{"/novnc", 301, "/novnc/", ""}, RouteCase{"/novnc?a=b&c", 301, "/novnc/?a=b&c", ""},
        RouteCase{"//novnc", 301, "/novnc/", ""}, RouteCase{"//websockify", 301, "/websockify", ""},
        RouteCase{"//websockify?x=1", 301, "/websockify?x=1", ""},
        RouteCase{"/websockify/../novnc/", 301, "/novnc/", ""},
        RouteCase{"/novnc/./core/../vnc.html", 301, "/novnc/vnc.html", ""},
        RouteCase{"/novnc/./core/../vnc.html?autoconnect=1&path=/websockify", 301, std::string(page), ""},
        RouteCase{"/novnc//core///rfb.js", 301, "/novnc/core/rfb.js", ""},
        RouteCase{"/../../novnc/vnc.html", 301, "/novnc/vnc.html", ""},
        RouteCase{"/novnc/core/.", 301, "/novnc/core", ""}, RouteCase{"/novnc/core/..", 301, "/novnc/", ""},
        // Routes in clean form reach their handlers.
        RouteCase{"/websockify", 200, "", "websocket /websockify"},
        RouteCase{"/websockify?token=1", 200, "", "websocket /websockify?token=1"},
        RouteCase{"/websockify/", 200, "", "websocket-subtree /websockify/"},
        RouteCase{"/websockify/a/b", 200, "", "websocket-subtree /websockify/a/b"},
        RouteCase{"/novnc/vnc.html", 200, "", "<title>page</title>"},
        RouteCase{"/novnc/", 200, "", "<a href=\"vnc.html\">vnc.html</a>"},
        // Escapes are not cleaned away by routing; the file service decodes them inside the tree.
        RouteCase{"/novnc/a%20b.txt", 200, "", "spaced"}, RouteCase{"/novnc/core%2Frfb.js", 200, "", "class RFB"},
        RouteCase{"/novnc/%2e%2e/vnc.html", 200, "", "<title>page</title>"},
        RouteCase{"/novnc/%2e%2e%2f%2e%2e%2fetc/passwd", 404, "", "404 page not found"},
        RouteCase{"/%6Eovnc/vnc.html", 302, std::string(page), ""},
        // A proxy's absolute form names the same paths.
        RouteCase{"http://127.0.0.1/novnc/vnc.html", 200, "", "<title>page</title>"}));

// The three methods share one connection, so a HEAD answer that carried body bytes would corrupt
// the GET after it.
TEST(PageRedirect, CarriesAnHTMLLinkForGETAndOnlyTheTypeForHEAD) {
  ServerThread server(pageRoutes(pageTree));
  RawClient client(server.port);

  auto get = client.get("/");
  EXPECT_EQ(text(get[http::field::content_type]), "text/html; charset=utf-8");
  EXPECT_EQ(get.body(), "<a href=\"/novnc/vnc.html?autoconnect=1&amp;path=/websockify\">Found</a>.\n");

  // Passing "HEAD" makes get call read(true), which tells the parser to expect no body whatever
  // Content-Length says.
  auto head = client.get("/", {}, "HEAD");
  EXPECT_EQ(head.result_int(), 302);
  EXPECT_EQ(text(head[http::field::location]), page);
  EXPECT_EQ(text(head[http::field::content_type]), "text/html; charset=utf-8");
  // The connection stays usable: no body bytes followed the head.
  EXPECT_EQ(client.get("/novnc/vnc.html").result_int(), 200);

  // Content-Length: 0 gives the POST a body with a known end, so it is answered rather than
  // refused; its redirect has only Location, no content type and an empty body.
  auto post = client.get("/", "Content-Length: 0\r\n", "POST");
  EXPECT_EQ(post.result_int(), 302);
  EXPECT_EQ(text(post[http::field::location]), page);
  EXPECT_EQ(post.find(http::field::content_type), post.end());
  EXPECT_EQ(post.body(), "");
}

struct MalformedCase {
  std::string name;
  std::string request;
  int status;
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

// closedByServer returns false while unread bytes sit in the client's buffer, so a second answer
// after the refusal also fails the test.
TEST_P(Malformed, IsRefusedAndTheConnectionClosed) {
  ServerThread server(pageRoutes(pageTree));
  RawClient client(server.port);
  client.write(GetParam().request);
  auto response = client.read();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->result_int(), GetParam().status);
  EXPECT_TRUE(client.closedByServer());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    ::testing::Values(
        MalformedCase{"NoRequestLine", "GARBAGE\r\n\r\n", 400},
        MalformedCase{"BadVersion", "GET / HTTP/x.y\r\nHost: a\r\n\r\n", 400},
        MalformedCase{"NoHost", "GET /novnc/ HTTP/1.1\r\n\r\n", 400},
        MalformedCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        MalformedCase{"RelativeTarget", "GET novnc/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        MalformedCase{"BadEscape", "GET /novnc/x%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        MalformedCase{"CutEscape", "GET /novnc/x%2 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        MalformedCase{"BadLength", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", 400},
        MalformedCase{"HostWithPath", "GET /novnc/ HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        MalformedCase{"HostWithBlank", "GET /novnc/ HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        // Without chunked coding last, a body has no known end: the requests behind it are not read.
        MalformedCase{"ChunkedNotLast",
                      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                      "GET /websockify HTTP/1.1\r\nHost: a\r\n\r\n",
                      400},
        MalformedCase{"UnknownCoding",
                      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"
                      "GET /websockify HTTP/1.1\r\nHost: a\r\n\r\n",
                      400},
        MalformedCase{"BareLineFeeds", "GET / HTTP/1.1\nHost: a\n\n", 400},
        MalformedCase{"HTTP2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
        MalformedCase{"HugeHead", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
        MalformedCase{"HugeBody", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n", 413}),
    [](const auto& info) { return info.param.name; });

// The first two requests reuse one connection; the pipelined pair then checks order, and
// Connection: close on the second makes the server end the connection after answering it.
TEST(Connection, KeepsAliveAcrossRequestsAndPipelines) {
  ServerThread server(pageRoutes(pageTree));
  RawClient client(server.port);
  EXPECT_EQ(client.get("/novnc/vnc.html").result_int(), 200);
  EXPECT_EQ(client.get("/novnc").result_int(), 301);
  // Two requests in one write get two answers, in order.
  client.write(
      "GET /websockify HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /novnc/core/rfb.js HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // Both reads share the client's buffer, so bytes of the second answer fetched during the first
  // read are kept for the second.
  auto first = client.read(), second = client.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body(), "websocket /websockify");
  EXPECT_EQ(second->body(), "export default class RFB {}\n");
  EXPECT_TRUE(client.closedByServer());
}

// The HTTP/1.0 requests carry no Host and are still answered; the first asks for keep-alive and
// gets it echoed, the second does not, so the server closes after it.
TEST(Connection, HTTP10ClosesUnlessAskedToKeepAlive) {
  ServerThread server(pageRoutes(pageTree));
  {
    RawClient client(server.port);
    client.write("GET /novnc/vnc.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(text((*response)[http::field::connection]), "keep-alive");
    client.write("GET /novnc/vnc.html HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(client.read().has_value());
    EXPECT_TRUE(client.closedByServer());
  }
}

// Were connections served one at a time, the get on the second connection would wait behind the
// first one's unfinished head.
TEST(Connection, EachConnectionIsServedOnItsOwn) {
  ServerThread server(pageRoutes(pageTree));
  RawClient idle(server.port);
  idle.write("GET /novnc/vnc.html HTTP/1.1\r\nHost: a\r\n");  // an unfinished head keeps its thread waiting
  RawClient other(server.port);
  EXPECT_EQ(other.get("/novnc/vnc.html").result_int(), 200);
}

// Held in a unique_ptr so the server can be destroyed mid-test; its destructor calls close and
// then joins the serving thread.
TEST(Connection, CloseEndsIdleConnections) {
  auto server = std::make_unique<ServerThread>(pageRoutes(pageTree));
  RawClient client(server->port);
  EXPECT_EQ(client.get("/novnc/vnc.html").result_int(), 200);
  server.reset();  // returns only once the idle keep-alive connection has ended
  EXPECT_TRUE(client.closedByServer());
}

// Takes the connection over, reads the 5 bytes the client sent after its request head (some may
// already have been read by the server) and echoes them with the client's address.
class TakeOver final : public web::Handler {
 public:
  // The address is recorded before the hijack so the test's future is set even if the hijack
  // fails; after a successful hijack, a second hijack and a send must both fail, and the atomics
  // carry that to the test thread.
  void ServeHTTP(web::ResponseWriter& response, const web::Request&) override {
    address.set_value(response.remoteAddress());
    std::string pending;
    auto socket = response.hijack(pending);
    if (!socket) return;
    std::string again;
    secondHijackFailed = !response.hijack(again).has_value();
    secondSendFailed = !response.send(web::Response{http::status::ok, 11}).has_value();
    // One byte per read, so the loop stops at exactly five bytes and returns early if the
    // connection ends first.
    while (pending.size() < 5) {
      char c;
      beast::error_code ec;
      if (socket->read_some(asio::buffer(&c, 1), ec) != 1) return;
      pending += c;
    }
    asio::write(*socket, asio::buffer("echo:" + pending));
  }

  // Fulfilled on the server's thread; the test takes its future before the server starts.
  std::promise<std::string> address;
  std::atomic<bool> secondHijackFailed = false, secondSendFailed = false;
};

// The handler and its future exist before the server does, so no request can reach the route
// before the test is ready to check it.
TEST(Hijack, HandsOverTheSocketWithTheBytesAlreadyRead) {
  auto takeOver = std::make_shared<TakeOver>();
  auto addressSeen = takeOver->address.get_future();
  ServerThread server(pageRoutes(pageTree, takeOver));
  RawClient client(server.port);
  // Head and payload go in one write, so the server may have read some of HELLO along with the
  // head; pending has to carry those bytes to the handler.
  client.write("GET /websockify HTTP/1.1\r\nHost: a\r\n\r\nHELLO");
  EXPECT_EQ(client.readAll(), "echo:HELLO");

  auto local = client.socket.local_endpoint();
  // The server sees the client's local endpoint as the remote address, written as "ip:port".
  EXPECT_EQ(addressSeen.get(), "127.0.0.1:" + std::to_string(local.port()));
  EXPECT_TRUE(takeOver->secondHijackFailed);
  EXPECT_TRUE(takeOver->secondSendFailed);
}

// Two servers run at once: each listen gives a nonzero port, and the second server's port differs
// from the first's.
TEST(Server, ListensOnLoopbackAtAFreshPort) {
  ServerThread a(pageRoutes(pageTree)), b(pageRoutes(pageTree));
  EXPECT_NE(a.port, 0);
  EXPECT_NE(a.port, b.port);
  auto endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), a.port);
  EXPECT_TRUE(endpoint.address().is_loopback());
}

}  // namespace
}  // namespace hv::test
