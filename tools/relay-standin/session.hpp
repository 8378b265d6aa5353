#pragma once
// One connection to the stand-in: the TLS handshake, then either a protocol query or a tunnel,
// with the faults its endpoint is told to play.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include "frame_codec.hpp"
#include "options.hpp"
#include "services.hpp"

namespace standin {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
          const EndpointConfig& endpoint, const Options& options, Services& services);
  ~Session();

  void start();

 private:
  using error_code = boost::system::error_code;

  // Bytes on their way to the program, in order; `then` runs once they are written.
  struct Outgoing {
    boost::asio::const_buffer bytes;
    std::shared_ptr<std::vector<std::uint8_t>> owned;
    std::function<void()> then;
  };

  void stall();
  void readFirstFrame();
  void onFirstFrame();
  void answerQuery(const std::string& token);
  void awaitProgramEnd();
  void openTunnel(const std::string& token);
  void onTargetConnected();
  void pumpFromProgram();
  bool moreFromProgramAtHand();
  void writeToTarget(std::function<void()> then);
  void onProgramReadEnd(const error_code& ec);
  void pumpToProgram();
  void injectDue();
  void inject(std::size_t index);

  void send(Outgoing outgoing);
  void writeNext();
  void noteProgramEnd(const error_code& ec);
  void closeTls();
  void shutdownWhenIdle();
  void drainProgram();
  void reset();
  void closeAll();

  const EndpointConfig& endpoint_;
  const Options& options_;
  Services& services_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls_;
  boost::asio::ip::tcp::socket target_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer timer_;  // the answer's delay, then the time limit of the relay's close
  std::vector<std::unique_ptr<boost::asio::steady_timer>> injectTimers_;

  std::array<std::uint8_t, headerSize> firstHeader_{};
  bool firstFrameStarted_ = false;
  std::vector<std::uint8_t> firstPayload_;
  std::deque<Outgoing> outbox_;
  FrameDecoder decoder_;
  std::vector<std::uint8_t> fromProgram_;
  std::size_t filled_ = 0;  // bytes of fromProgram_ read and decoded but not yet written
  std::vector<std::uint8_t> toProgram_;  // frames laid out back to back, headers in gaps
  std::vector<boost::asio::const_buffer> pieces_;
  std::vector<bool> injected_;

  std::string targetName_;
  bool tunnel_ = false;
  bool readingProgram_ = false;
  bool writingTarget_ = false;
  bool programEnded_ = false;
  bool closeQueued_ = false;  // the relay's own close is on its way
  bool stopping_ = false;     // close-notify to be sent once the pumps have stopped
  bool closed_ = false;
  std::uint64_t toTarget_ = 0;
  std::uint64_t fromTarget_ = 0;
};

}  // namespace standin
