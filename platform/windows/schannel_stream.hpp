#pragma once
// The TLS stream to the relay over SChannel: the order of SSPI calls, socket transfers and locks,
// kept apart from the system so that it runs over the real SSPI (tls.cpp) and over a scripted
// one in tests.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/stream.hpp"
#include "platform/windows/sspi.hpp"

namespace hv::platform {

// The SSPI calls one connection makes, bound to its own credentials and context (which the table
// owns and releases).
struct SspiCalls {
  // InitializeSecurityContextW: the first call creates the context; `input` empty passes none.
  std::function<sspi::Status(std::span<sspi::Buffer> input, sspi::Buffer& outputToken)> initialize;
  std::function<sspi::Status(std::span<sspi::Buffer> message)> decrypt;  // DecryptMessage
  std::function<sspi::Status(std::span<sspi::Buffer> message)> encrypt;  // EncryptMessage
  std::function<sspi::Status(sspi::StreamSizes&)> queryStreamSizes;     // SECPKG_ATTR_STREAM_SIZES
  std::function<sspi::Status(std::uint32_t& protocol)> queryProtocol;   // SECPKG_ATTR_CONNECTION_INFO
  std::function<sspi::Status()> applyShutdown;                          // ApplyControlToken(SCHANNEL_SHUTDOWN)
  std::function<void(void*)> freeBuffer;                                // FreeContextBuffer
  std::function<std::string(sspi::Status)> describe;                    // the system's text for a status
};

// The connected socket under the stream.
class StreamSocket {
 public:
  enum class Outcome { done, closed, timedOut, failed };
  struct Transfer {
    Outcome outcome = Outcome::done;
    std::size_t bytes = 0;  // 0 received: the peer closed
    std::string error;      // the system's text, when failed
  };

  virtual ~StreamSocket() = default;

  // One receive or send, waiting until it completes, `deadline` passes or (when `closable`) the
  // socket is woken; a transfer cut short is cancelled before returning, so the buffer is free.
  virtual Transfer receive(std::span<std::uint8_t> into, std::optional<Clock::time_point> deadline,
                           bool closable) = 0;
  virtual Transfer send(std::span<const std::uint8_t> data, std::optional<Clock::time_point> deadline,
                        bool closable) = 0;
  // Waits, receiving nothing, until a receive would return at once with bytes or the peer's end:
  // done then; closed once the socket is woken; timedOut when `deadline` passes or `stop` comes.
  virtual Transfer awaitInput(Clock::time_point deadline, std::stop_token stop) = 0;
  // Closable transfers, under way or to come, give up at once.
  virtual void wake() = 0;
  virtual void shutdown() = 0;
};

class SchannelStream final : public Stream {
 public:
  SchannelStream(SspiCalls sspi, std::unique_ptr<StreamSocket> socket);
  ~SchannelStream() override;

  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;

  // The client handshake, from the first InitializeSecurityContext call to a complete context,
  // which `check` (the server's certificate, the algorithms settled on) must then accept.
  Result<> handshake(Clock::time_point deadline, const std::function<Result<>()>& check);

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<> write(std::span<const std::uint8_t> data) override;
  Result<> writeMore(std::span<const std::uint8_t> data) override;

  void setReadDeadline(Clock::time_point deadline) override {
    readDeadline_.store(deadline.time_since_epoch().count());
  }
  void setWriteDeadline(Clock::time_point deadline) override {
    writeDeadline_.store(deadline.time_since_epoch().count());
  }
  void clearDeadlines() override {
    readDeadline_.store(noDeadline);
    writeDeadline_.store(noDeadline);
  }

  void close() override;

  // Takes in what arrives as read() does, tickets and key updates included, and stops at the first
  // bytes for the reader, which wait for its next read.
  bool waitForEnd(Clock::time_point deadline, std::stop_token stop) override;

 private:
  static constexpr Clock::rep noDeadline = std::numeric_limits<Clock::rep>::max();

  enum class Step { done, again, readMore };

  Result<std::size_t> receiveMore(std::optional<Clock::time_point> deadline, bool closable);
  Result<sspi::Status> encryptUnlessMessagePending(std::unique_lock<std::mutex>& record, std::span<sspi::Buffer> parts,
                                                   std::optional<Clock::time_point> deadline);
  Result<> sendAll(std::span<const std::uint8_t> data, std::optional<Clock::time_point> deadline, bool closable);
  Result<> sendToken(sspi::Buffer& token, std::optional<Clock::time_point> deadline, bool closable);
  Result<Step> handshakeStep(std::optional<Clock::time_point> deadline, bool closable);
  Result<bool> continueHandshake(std::optional<Clock::time_point> deadline, bool closable, bool feedFirst);
  Result<bool> decryptNext();
  Result<bool> takeArrived();
  Result<> checkWritable();
  Result<> sendHeld(bool all);
  void endWaitsForMessage(const Error& why);
  void dropHeld();
  std::optional<Clock::time_point> readDeadline() const;
  std::optional<Clock::time_point> writeDeadline() const;
  void sendCloseNotify();

  SspiCalls sspi_;
  std::unique_ptr<StreamSocket> socket_;
  sspi::StreamSizes sizes_{};
  bool established_ = false;
  bool takesPostHandshakeMessages_ = false;  // TLS 1.3: tickets and key updates, never a renegotiation

  // Reader's side: encrypted bytes not yet taken, decrypted bytes not yet returned.
  std::vector<std::uint8_t> incoming_;
  std::vector<std::uint8_t> plain_;
  std::size_t plainOffset_ = 0;
  bool peerEnded_ = false;
  std::optional<Error> readFailed_;
  std::atomic<Clock::rep> readDeadline_{noDeadline};

  // Lock order: writeMutex_ < recordMutex_ < contextMutex_.
  // - writeMutex_ keeps one write() or writeMore() whole; only writers take it.
  // - recordMutex_ is held from a record's encryption until it is sent, and by the reader from a
  //   handshake call after the handshake until its answer is sent: each record reaches the wire
  //   under the keys the server expects there. Never held while waiting for the socket to read.
  // - contextMutex_ is held around every SSPI call on the context, so none overlap, and guards
  //   handshakePending_.
  std::mutex writeMutex_;
  std::mutex recordMutex_;
  std::mutex contextMutex_;

  // A message after the handshake (a TLS 1.3 ticket or key update) that DecryptMessage announced
  // and InitializeSecurityContext has not yet taken whole. Meanwhile nothing is encrypted: writers
  // wait on messageTaken_ (with recordMutex_), which the reader signals once the message is taken,
  // or lost with the read's failure (messageLost_, under recordMutex_).
  bool handshakePending_ = false;
  std::condition_variable messageTaken_;
  std::optional<Error> messageLost_;

  // Writer's side (under writeMutex_): pieces from writeMore() wait for the next write (the
  // caller keeps them alive). A write that missed its deadline, or a record cut off by close(),
  // leaves the stream unwritable: no answer of the reader's and no closing alert follows.
  std::atomic<bool> writeBroken_{false};
  std::vector<std::span<const std::uint8_t>> held_;
  std::size_t heldBytes_ = 0;
  std::vector<std::uint8_t> record_;
  std::atomic<Clock::rep> writeDeadline_{noDeadline};

  std::atomic<bool> closed_{false};
};

}  // namespace hv::platform
