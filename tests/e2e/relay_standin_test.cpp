// The relay stand-in itself, spoken to over TLS by a plain client: the other end-to-end tests and
// the benchmarks rely on it carrying every byte, placing injected frames exactly, and ending
// tunnels the way the relay does.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/paths.hpp"
#include "support/relay_standin.hpp"

namespace hv::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct Frame {
  std::uint8_t type = 0;
  std::string payload;
  bool operator==(const Frame&) const = default;
  friend void PrintTo(const Frame& frame, std::ostream* out) {
    *out << "{type " << int(frame.type) << ", \"" << frame.payload << "\"}";
  }
};

// A TLS client of the stand-in's primary endpoint; every operation is bounded in time.
class RelayClient {
 public:
  RelayClient() : tls_(asio::ssl::context::tls_client) {
    tls_.load_verify_file(testCerts().ca());
    tls_.set_verify_mode(asio::ssl::verify_peer);
  }

  testing::AssertionResult connect() {
    std::string endpoint = relayPrimary();
    auto colon = endpoint.rfind(':');
    std::string host = endpoint.substr(0, colon);
    stream_.emplace(io_, tls_);
    SSL_set_tlsext_host_name(stream_->native_handle(), host.c_str());
    stream_->set_verify_callback(asio::ssl::host_name_verification(host));
    tcp::resolver resolver(io_);
    error_code ec;
    asio::connect(stream_->next_layer(), resolver.resolve(host, endpoint.substr(colon + 1)), ec);
    if (!ec) ec = run([&](auto done) { stream_->async_handshake(asio::ssl::stream_base::client, done); });
    if (ec) return testing::AssertionFailure() << "cannot reach the stand-in: " << ec.message();
    return testing::AssertionSuccess();
  }

  error_code send(std::string_view bytes) {
    return run([&](auto done) {
      asio::async_write(*stream_, asio::buffer(bytes.data(), bytes.size()),
                        [done](error_code ec, std::size_t) { done(ec); });
    });
  }

  error_code sendFrame(std::uint8_t type, std::string_view payload) {
    std::string frame{char(type), char(payload.size() >> 8), char(payload.size() & 0xFF)};
    return send(frame + std::string(payload));
  }

  // One frame, or the error that ended the stream (eof: the stand-in's close-notify).
  std::expected<Frame, error_code> readFrame() {
    std::uint8_t header[3];
    error_code ec = run([&](auto done) {
      asio::async_read(*stream_, asio::buffer(header), [done](error_code ec, std::size_t) { done(ec); });
    });
    if (ec) return std::unexpected(ec);
    Frame frame{header[0], std::string(std::size_t{header[1]} << 8 | header[2], '\0')};
    ec = run([&](auto done) {
      asio::async_read(*stream_, asio::buffer(frame.payload), [done](error_code ec, std::size_t) { done(ec); });
    });
    if (ec) return std::unexpected(ec);
    return frame;
  }

  // Sends data frames of `filler` back to back while reading, until the stand-in's stream ends;
  // gives the payloads of the data frames received and the error that ended the stream.
  std::pair<std::string, error_code> receiveWhileSending(std::string_view filler) {
    std::string frame = std::string{'\0', char(filler.size() >> 8), char(filler.size() & 0xFF)} + std::string(filler);
    std::string received;
    std::optional<error_code> end;
    bool writing = false;
    std::array<std::uint8_t, 3> header{};
    std::string payload;
    std::function<void()> readNext = [&] {
      asio::async_read(*stream_, asio::buffer(header), [&](error_code ec, std::size_t) {
        if (ec) return void(end = ec);
        payload.resize(std::size_t{header[1]} << 8 | header[2]);
        asio::async_read(*stream_, asio::buffer(payload), [&](error_code ec, std::size_t) {
          if (ec) return void(end = ec);
          if (header[0] == 0) received += payload;
          readNext();
        });
      });
    };
    std::function<void()> writeNext = [&] {
      writing = true;
      asio::async_write(*stream_, asio::buffer(frame), [&](error_code ec, std::size_t) {
        writing = false;
        if (!ec && !end) writeNext();
      });
    };
    readNext();
    writeNext();
    io_.restart();
    auto limit = std::chrono::steady_clock::now() + 30s;
    while ((!end || writing) && std::chrono::steady_clock::now() < limit) io_.run_one_until(limit);
    if (!end || writing) {
      stream_->next_layer().close();
      io_.restart();
      io_.run();
      ADD_FAILURE() << "the stand-in did not end the stream, or stopped reading, within 30 s";
      return {received, asio::error::timed_out};
    }
    return {received, *end};
  }

  // Ends our side with a close-notify and waits for the stand-in's end: no error when it answers
  // with a close-notify of its own.
  error_code closeNotify() {
    return run([&](auto done) { stream_->async_shutdown(done); });
  }

 private:
  // Runs one asynchronous operation to its end, or fails it after 10 seconds.
  template <class Start>
  error_code run(Start start) {
    std::optional<error_code> result;
    start([&](error_code ec) { result = ec; });
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    if (!result) {
      stream_->next_layer().close();
      io_.restart();
      io_.run();
      ADD_FAILURE() << "the stand-in did not answer within 10 s";
      return asio::error::timed_out;
    }
    return *result;
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
};

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}


// A tunnel's target that sends `bytes` as soon as the tunnel reaches it and then ends its side,
// while it reads and drops whatever comes its way.
class SendingTarget {
 public:
  explicit SendingTarget(std::string bytes) : bytes_(std::move(bytes)) {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      socket_ = std::move(socket);
      asio::async_write(socket_, asio::buffer(bytes_), [this](error_code ec, std::size_t) {
        if (!ec) socket_.shutdown(tcp::socket::shutdown_send, ec);
      });
      discard();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SendingTarget() {
    io_.stop();
    thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // How many bytes reached the target, once the tunnel has ended its connection.
  std::optional<std::uint64_t> receivedByTheEnd() {
    if (ended_.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

 private:
  void discard() {
    socket_.async_read_some(asio::buffer(sink_), [this](error_code ec, std::size_t n) {
      received_ += n;
      if (ec) return end_.set_value(received_);
      discard();
    });
  }

  std::string bytes_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  tcp::socket socket_{io_};
  std::array<char, 65536> sink_{};
  std::uint64_t received_ = 0;
  std::promise<std::uint64_t> end_;
  std::future<std::uint64_t> ended_ = end_.get_future();
  std::thread thread_;
};

TEST(RelayStandin, QueryArrivingInPiecesIsAnswered) {
  RelayStandin relay({.tokens = {"abc=ssh"}});
  ASSERT_TRUE(relay.start());
  RelayClient client;
  ASSERT_TRUE(client.connect());
  std::string query = "abc get_protocol";
  std::string frame = std::string{'\0', '\0', char(query.size())} + query;
  for (std::string_view piece : {std::string_view(frame).substr(0, 2), std::string_view(frame).substr(2, 5),
                                 std::string_view(frame).substr(7)}) {
    ASSERT_FALSE(client.send(piece));
    std::this_thread::sleep_for(50ms);
  }
  auto answer = client.readFrame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Frame{0, "ssh"}));
  client.closeNotify();
  EXPECT_TRUE(relay.waitFor("primary query token=abc answer=ssh"));
  EXPECT_TRUE(relay.waitFor("primary close-notify"));
}

// Megabytes through the echo service in frames of every size, back in frames no larger than the
// stand-in's setting; the program's close-notify ends the tunnel only after the last byte is back.
TEST(RelayStandin, TunnelCarriesEveryByteBothWaysAndEndsAfterTheLast) {
  RelayStandin relay({.tokens = {"abc=telnet,target=echo"}, .extraArgs = {"--frame-size", "1000"}});
  ASSERT_TRUE(relay.start());
  RelayClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_FALSE(client.sendFrame(0, "abc"));

  const std::string sent = randomBytes(3 << 20, 7);
  // One thread speaks TLS here, so each frame's echo is read back before the next frame goes out.
  std::string received;
  std::mt19937 random(11);
  for (std::size_t at = 0; at < sent.size();) {
    std::size_t size = std::min<std::size_t>(sent.size() - at, 1 + random() % 65535);
    ASSERT_FALSE(client.sendFrame(0, std::string_view(sent).substr(at, size)));
    at += size;
    while (received.size() < at) {
      auto frame = client.readFrame();
      ASSERT_TRUE(frame) << frame.error().message();
      ASSERT_EQ(frame->type, 0);
      ASSERT_GE(frame->payload.size(), 1u);
      ASSERT_LE(frame->payload.size(), 1000u);
      received += frame->payload;
    }
  }
  EXPECT_TRUE(received == sent) << "the echoed bytes differ";

  EXPECT_FALSE(client.closeNotify()) << "the stand-in should end the tunnel with its own close-notify";
  auto tunnelEnd = relay.waitFor("primary tunnel-end");
  ASSERT_TRUE(tunnelEnd);
  EXPECT_EQ(*tunnelEnd, "primary tunnel-end to-target=3145728 from-target=3145728");
}

// The target ends its side while the program is still sending: the tunnel still ends only after
// every byte from the target has reached the program, with the relay's close-notify, and the
// relay reads on until the program ends too rather than resetting the connection.
TEST(RelayStandin, TargetEndingWhileTheProgramSendsDeliversEveryByteFirst) {
  const std::string download = randomBytes(8 << 20, 5);
  SendingTarget target(download);
  RelayStandin relay({.tokens = {"abc=telnet,target=" + target.address()}});
  ASSERT_TRUE(relay.start());
  RelayClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_FALSE(client.sendFrame(0, "abc"));

  auto [received, end] = client.receiveWhileSending(randomBytes(16000, 9));
  EXPECT_EQ(end, asio::error::eof) << end.message();
  EXPECT_EQ(received.size(), download.size());
  EXPECT_EQ(sha256(received), sha256(download));

  EXPECT_FALSE(client.closeNotify());
  EXPECT_TRUE(relay.waitFor("primary close-notify"));
  auto tunnelEnd = relay.waitFor("primary tunnel-end");
  ASSERT_TRUE(tunnelEnd);
  auto toTarget = target.receivedByTheEnd();
  ASSERT_TRUE(toTarget) << "the relay did not end the target's connection";
  EXPECT_EQ(*tunnelEnd, "primary tunnel-end to-target=" + std::to_string(*toTarget) +
                            " from-target=" + std::to_string(download.size()));
}

TEST(RelayStandin, InjectedFramesLandWhereTold) {
  RelayStandin relay({.tokens = {"abc=ssh,target=echo"},
                      .injections = {"primary:to=0:0:", "primary:to=5:1:{\"level\":\"warning\",\"title\":\"T\"}",
                                     "primary:from=11:2:x"}});
  ASSERT_TRUE(relay.start());
  RelayClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_FALSE(client.sendFrame(0, "abc"));
  ASSERT_FALSE(client.sendFrame(0, "hello world"));
  std::vector<Frame> frames;
  std::string data;
  while (data.size() < 11 || frames.size() < 5) {
    auto frame = client.readFrame();
    ASSERT_TRUE(frame) << frame.error().message();
    if (frame->type == 0) data += frame->payload;
    frames.push_back(*frame);
    if (frames.size() > 10) break;
  }
  // The frame after 11 bytes from the program comes whenever the echo is still on its way.
  EXPECT_THAT(frames, testing::Contains(Frame{2, "x"}));
  std::erase(frames, Frame{2, "x"});
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0], (Frame{0, ""}));
  EXPECT_EQ(frames[1], (Frame{0, "hello"}));
  EXPECT_EQ(frames[2], (Frame{1, "{\"level\":\"warning\",\"title\":\"T\"}"}));
  EXPECT_EQ(data, "hello world");
}

TEST(RelayStandin, ResetEndsTheTunnelWithoutCloseNotify) {
  RelayStandin relay({.tokens = {"abc=ssh,target=echo"}, .faults = {"primary:reset-after=4"}});
  ASSERT_TRUE(relay.start());
  RelayClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_FALSE(client.sendFrame(0, "abc"));
  ASSERT_FALSE(client.sendFrame(0, "abcdefgh"));
  std::string data;
  std::expected<Frame, error_code> frame;
  while ((frame = client.readFrame())) data += frame->payload;
  EXPECT_EQ(data, "abcd");
  EXPECT_NE(frame.error(), asio::error::eof) << "a reset is not an orderly end";
  EXPECT_TRUE(relay.waitFor("primary reset"));
}

TEST(RelayStandin, UnknownTunnelTokenIsClosed) {
  RelayStandin relay({.tokens = {"abc=ssh"}});
  ASSERT_TRUE(relay.start());
  RelayClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_FALSE(client.sendFrame(0, "nope"));
  auto frame = client.readFrame();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), asio::error::eof);
  EXPECT_TRUE(relay.waitFor("primary tunnel token=nope unknown"));
}

}  // namespace
}  // namespace hv::test
