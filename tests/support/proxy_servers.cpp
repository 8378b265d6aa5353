#include "support/proxy_servers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <sstream>

namespace hv::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives no lines.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits on runs of whitespace.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string field; in >> field;) out.push_back(field);
  return out;
}

}  // namespace

// Binding port 0 lets the kernel choose; the acceptor closes on return, which frees the port for
// the caller.
int unusedLoopbackPort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// Listens but never accepts. Up to 8 non-blocking connects are started; the first that is not made
// within 200 ms shows the queue is full, and every filler is kept open so it stays full. Eight
// connects that all succeed are a test failure.
UnansweringProxy::UnansweringProxy() {
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(at.protocol());
  acceptor_.bind(at);
  // The smallest backlog, so few connections fill it.
  acceptor_.listen(0);
  // Connections fill the backlog until one is not made: from then on the kernel drops every SYN.
  for (int i = 0; i < 8; ++i) {
    tcp::socket filler(io_, tcp::v4());
    // Asio's own connect would wait for the connection: the kernel's, on a non-blocking socket,
    // only starts it.
    ::fcntl(filler.native_handle(), F_SETFL, O_NONBLOCK);
    auto to = acceptor_.local_endpoint();
    ::connect(filler.native_handle(), to.data(), static_cast<socklen_t>(to.size()));
    pollfd wait{filler.native_handle(), POLLOUT, 0};
    // poll returns 1 once the connect has finished, and 0 if 200 ms pass first.
    bool made = ::poll(&wait, 1, 200) == 1;
    // Kept so the queued connection stays open; a closed filler would free its slot.
    fillers_.push_back(std::move(filler));
    if (!made) return;
  }
  ADD_FAILURE() << "the backlog of " << address() << " never filled";
}

// The listener's address in the same "host:port" form as the relay endpoints.
std::string UnansweringProxy::address() const {
  return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

Squid::Squid(SquidConfig config) : config_(std::move(config)) {}

// Stops squid only if it is still running.
Squid::~Squid() {
  if (child_.running()) child_.stop();
}

// Writes a config that makes squid listen on a free loopback port, keep its logs in the temporary
// directory, cache nothing, allow CONNECT only to the configured ports and, when users are given,
// demand basic authentication. It then starts squid in the foreground and probes the port until it
// accepts.
testing::AssertionResult Squid::start() {
  const std::string& dir = dir_.path();
  // Started as root, squid goes on as its own user, which must write its logs here.
  ::chmod(dir.c_str(), 0777);
  port_ = unusedLoopbackPort();
  std::ostringstream conf;
  conf << "http_port 127.0.0.1:" << port_ << "\n"
       << "pid_filename " << dir << "/squid.pid\n"
       << "access_log stdio:" << dir << "/access.log squid\n"
       << "cache_log " << dir << "/cache.log\n"
       << "cache_store_log none\n"
       << "coredump_dir " << dir << "\n"
       << "cache deny all\n"
       << "cache_mem 1 MB\n"
       << "netdb_filename none\n"
       << "pinger_enable off\n"
       << "shutdown_lifetime 0 seconds\n"
       << "logfile_rotate 0\n"
       << "acl SSL_ports port";
  // The ports CONNECT may reach; any other port is denied by the rule below.
  for (int p : config_.connectPorts) conf << " " << p;
  conf << "\nacl CONNECT method CONNECT\n"
       << "http_access deny CONNECT !SSL_ports\n";
  // openssl prints each hash with a trailing newline, which ends that user's "user:hash" line in
  // the file.
  if (!config_.users.empty()) {
    std::ofstream passwords(dir + "/passwords");
    for (const auto& [user, password] : config_.users) {
      RunResult hashed = run("openssl", {"passwd", "-apr1", password});
      if (hashed.status != 0) return testing::AssertionFailure() << "openssl passwd: " << hashed.err;
      passwords << user << ":" << hashed.out;
    }
    // Closed before chmod so the file is complete; mode 0644 lets squid, running as its own user,
    // read it.
    passwords.close();
    ::chmod((dir + "/passwords").c_str(), 0644);
    // Squid applies the first http_access rule that matches, so an unauthenticated request is
    // denied before "allow localhost" is reached.
    conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << dir << "/passwords\n"
         << "auth_param basic realm hv-test\n"
         << "acl users proxy_auth REQUIRED\n"
         << "http_access deny !users\n";
  }
  conf << "http_access allow localhost\n"
       << "http_access deny all\n";
  {
    std::ofstream out(dir + "/squid.conf");
    out << conf.str();
  }
  // -N keeps squid in the foreground, so this Child is squid itself; its standard error goes to
  // squid.err.
  if (!child_.start("squid", {"-N", "-f", dir + "/squid.conf"}, {}, dir + "/squid.err")) {
    return testing::AssertionFailure() << "squid: " << child_.error();
  }
  // Probes every 50 ms for up to 30 s and stops early if squid has exited; a failure attaches
  // cache.log.
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code code;
    probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), code);
    if (!code) return testing::AssertionSuccess();
    if (!child_.running()) break;
  }
  std::ifstream log(dir + "/cache.log");
  std::stringstream text;
  text << log.rdbuf();
  return testing::AssertionFailure() << "squid did not start listening; cache.log:\n" << text.str();
}

// Squid writes log lines as it goes, so the file is re-read every 50 ms until it has at least
// `atLeast` lines or `limit` passes, and whatever is there then is returned.
std::vector<std::string> Squid::accessLog(std::size_t atLeast, std::chrono::milliseconds limit) const {
  auto until = Clock::now() + limit;
  for (;;) {
    auto lines = fileLines(dir_.path() + "/access.log");
    if (lines.size() >= atLeast || Clock::now() >= until) return lines;
    std::this_thread::sleep_for(50ms);
  }
}

// Keeps the code/status field and the URL of each CONNECT entry, such as "X/200 host:443" for a
// log line "t e c X/200 b CONNECT host:443 ...", polling like accessLog().
std::vector<std::string> Squid::connects(std::size_t atLeast, std::chrono::milliseconds limit) const {
  auto until = Clock::now() + limit;
  for (;;) {
    std::vector<std::string> out;
    for (const auto& line : accessLog()) {
      auto f = fields(line);
      // time elapsed client code/status bytes method URL ...
      if (f.size() >= 7 && f[5] == "CONNECT") out.push_back(f[3] + " " + f[6]);
    }
    if (out.size() >= atLeast || Clock::now() >= until) return out;
    std::this_thread::sleep_for(50ms);
  }
}

// The acceptor binds an ephemeral loopback port in the initializer list, so port() is known before
// the first connection. Each accepted socket is stored in sockets_ and served on a thread of its
// own.
LoopbackServer::LoopbackServer(std::function<void(Socket)> serve)
    : serve_(std::move(serve)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  acceptThread_ = std::thread([this] {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(io_);
      boost::system::error_code code;
      acceptor_.accept(*client, code);
      // stopping_ is checked after accept returns, so the destructor's waking connection is never
      // served.
      if (code || stopping_) return;
      // The destructor swaps threads_ out under the same lock, so no thread is added after it has
      // taken them.
      std::lock_guard lock(mutex_);
      sockets_.push_back(client);
      threads_.emplace_back([this, client] { serve_(client); });
    }
  });
}

// The steps run in order: flag, waking connection, joining the accept thread so no new serve
// thread starts, closing the acceptor, then shutting down every kept socket so blocked reads in
// the handlers return. The threads are joined outside the lock, because handlers call keep(),
// which takes it.
LoopbackServer::~LoopbackServer() {
  boost::system::error_code ignored;
  // A blocked accept does not see its socket closed: it is woken by one last connection.
  stopping_ = true;
  {
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port())), ignored);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  acceptor_.close(ignored);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& socket : sockets_) socket->shutdown(tcp::socket::shutdown_both, ignored);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

int LoopbackServer::port() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored).port();
}

// Sockets kept here are shut down by the destructor along with the accepted ones.
void LoopbackServer::keep(const Socket& socket) {
  std::lock_guard lock(mutex_);
  sockets_.push_back(socket);
}

// Returns only when both directions have ended; `up` is joined before return, so the references it
// captured stay valid.
void carryBothWays(tcp::socket& client, tcp::socket& target) {
  // One direction on a thread of its own, the other here; each end's close ends the other.
  auto pass = [](tcp::socket& from, tcp::socket& to) {
    char buffer[16384];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = from.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      asio::write(to, asio::buffer(buffer, n), ec);
      if (ec) break;
    }
    // A half-close passes end-of-file on, so the far side can finish its own direction.
    to.shutdown(tcp::socket::shutdown_send, ec);
  };
  std::thread up([&] { pass(client, target); });
  pass(target, client);
  up.join();
}

SocksServer::SocksServer(std::map<std::string, std::string> users) : users_(std::move(users)) {}

std::vector<std::string> SocksServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// A SOCKS5 exchange: a greeting with version 5 and a method list, then a username/password
// exchange when users are configured, then one request whose target is recorded, dialed and
// relayed. A refusal or failure ends the connection after its reply.
void SocksServer::serve(const LoopbackServer::Socket& client) {
  boost::system::error_code code;
  // A failed read sets `code` and leaves zero bytes in the returned string.
  auto readBytes = [&](std::size_t n) {
    std::string bytes(n, '\0');
    if (n > 0) asio::read(*client, asio::buffer(bytes), code);
    return bytes;
  };
  auto send = [&](const std::string& bytes) { asio::write(*client, asio::buffer(bytes), code); };

  std::string head = readBytes(2);
  if (code || head[0] != 5) return;
  std::string methods = readBytes(static_cast<unsigned char>(head[1]));
  // Method 0 (none) when there are no users, 2 (username and password) otherwise; a client that
  // does not offer it gets 0xFF.
  char wanted = users_.empty() ? 0 : 2;
  if (methods.find(wanted) == std::string::npos) {
    send(std::string("\x05\xFF", 2));
    return;
  }
  send(std::string{5, wanted});
  if (wanted == 2) {
    // Version byte, user length and user, password length and password; the reply status is 0 when
    // the pair matches and 1 otherwise.
    std::string version = readBytes(2);
    std::string user = readBytes(static_cast<unsigned char>(version[1]));
    std::string length = readBytes(1);
    std::string password = readBytes(static_cast<unsigned char>(length[0]));
    auto found = users_.find(user);
    bool good = found != users_.end() && found->second == password;
    send(std::string{1, static_cast<char>(good ? 0 : 1)});
    if (!good) return;
  }
  // Version, command, a reserved byte and the address type.
  std::string request = readBytes(4);
  if (code) return;
  std::string host, how;
  // Type 1 carries 4 address bytes and type 4 carries 16; any other type is read as a
  // length-prefixed name. `how` records which of the two the client sent.
  if (request[3] == 1) {
    auto bytes = readBytes(4);
    asio::ip::address_v4::bytes_type raw;
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    host = asio::ip::address_v4(raw).to_string();
    how = "address";
  } else if (request[3] == 4) {
    auto bytes = readBytes(16);
    asio::ip::address_v6::bytes_type raw;
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    host = asio::ip::address_v6(raw).to_string();
    how = "address";
  } else {
    host = readBytes(static_cast<unsigned char>(readBytes(1)[0]));
    how = "name";
  }
  std::string portBytes = readBytes(2);
  if (code) return;
  // Big-endian: bytes 0x01 0xBB give 443.
  int port = static_cast<unsigned char>(portBytes[0]) * 256 + static_cast<unsigned char>(portBytes[1]);
  {
    std::lock_guard lock(mutex_);
    // Recorded before dialing, so a target that cannot be reached is still listed, as in "name
    // host:443".
    requests_.push_back(how + " " + host + ":" + std::to_string(port));
  }
  auto target = std::make_shared<tcp::socket>(server_.io());
  tcp::resolver resolver(server_.io());
  auto addresses = resolver.resolve(host, std::to_string(port), code);
  if (!code) asio::connect(*target, addresses, code);
  if (code) {
    // A failure reply (status 5) with a zeroed IPv4 bound address.
    send(std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
  server_.keep(target);
  carryBothWays(*client, *target);
}

// `interim` is text sent before the 200 line.
ConnectProxy::ConnectProxy(std::string interim) : interim_(std::move(interim)) {}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

// The head is read up to its blank line. A request line that is not exactly three words starting
// with CONNECT ends the connection with no reply. The target is recorded before dialing; a failed
// dial gets a 502.
void ConnectProxy::serve(const LoopbackServer::Socket& client) {
  boost::system::error_code code;
  asio::streambuf head;
  std::size_t length = asio::read_until(*client, head, "\r\n\r\n", code);
  if (code) return;
  std::string request(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + length);
  auto words = fields(request.substr(0, request.find("\r\n")));
  if (words.size() != 3 || words[0] != "CONNECT") return;
  const std::string& target = words[1];
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  // The last colon splits host from port.
  auto colon = target.rfind(':');
  auto relay = std::make_shared<tcp::socket>(server_.io());
  tcp::resolver resolver(server_.io());
  auto addresses = resolver.resolve(target.substr(0, colon), target.substr(colon + 1), code);
  if (!code) asio::connect(*relay, addresses, code);
  if (code) {
    asio::write(*client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), code);
    return;
  }
  server_.keep(relay);
  // The interim text goes out in the same write as the 200 line.
  asio::write(*client, asio::buffer(interim_ + "HTTP/1.1 200 Connection established\r\n\r\n"), code);
  if (code) return;
  // Nothing but the reply came past the request's head: the client waits for the grant.
  carryBothWays(*client, *relay);
}

PacServer::PacServer(std::optional<std::string> script) : script_(std::move(script)) {}

// Each request is counted once its head has been read. With no script the connection is held open,
// reading and discarding, until either side closes it; otherwise the script is sent as the body
// with Content-Length and "Connection: close".
void PacServer::serve(const LoopbackServer::Socket& client) {
  boost::system::error_code code;
  asio::streambuf head;
  asio::read_until(*client, head, "\r\n\r\n", code);
  if (code) return;
  ++requests_;
  if (!script_) {
    // Takes the request and says nothing, until the client goes or the server does.
    char ignored[512];
    while (!code) client->read_some(asio::buffer(ignored), code);
    return;
  }
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                      std::to_string(script_->size()) + "\r\nConnection: close\r\n\r\n" + *script_;
  asio::write(*client, asio::buffer(reply), code);
}

}  // namespace hv::test
