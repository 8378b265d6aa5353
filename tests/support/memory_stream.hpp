#pragma once
// An in-memory relay connection for tests of one layer: reads come from scripted pieces (or from
// the other end of a pipe), and every write is recorded as its own chunk.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/stream.hpp"

namespace hv::test {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text);
Bytes bytes(std::initializer_list<int> values);

// What one end receives: pieces in order, then perhaps an end or a failure.
struct Inbox {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<Bytes> pieces;
  std::size_t offset = 0;  // into pieces.front()
  bool ended = false;
  std::optional<Error> failure;
};

class MemoryStream : public platform::Stream {
 public:
  struct Write {
    Bytes data;
    std::optional<platform::Clock::time_point> deadline;  // the write deadline in force
    bool more = false;                                     // made with writeMore()
  };

  MemoryStream();

  // Reads return the fed pieces in order; one read never spans two pieces.
  void feed(Bytes piece);
  void feed(std::string_view piece) { feed(bytes(piece)); }
  // The peer's orderly end: once the pieces are consumed, reads fail with "EOF".
  void finish();
  // Once the pieces are consumed, reads fail with `error`.
  void failReadsWith(Error error);
  // Every later write fails with `error` and records nothing.
  void failWritesWith(Error error);

  std::vector<Write> writes() const;
  Bytes written() const;  // all writes joined
  std::optional<platform::Clock::time_point> writeDeadline() const;
  int closeCount() const;
  bool closed() const { return closeCount() > 0; }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<> write(std::span<const std::uint8_t> data) override;
  Result<> writeMore(std::span<const std::uint8_t> data) override;
  // A read that waits for a piece past the read deadline fails with "i/o timeout"; pieces already
  // fed are read whatever the time.
  void setReadDeadline(platform::Clock::time_point deadline) override;
  void setWriteDeadline(platform::Clock::time_point deadline) override;
  void clearDeadlines() override;
  void close() override;
  // The peer's end or a failure counts as soon as it is announced, pieces not yet read or not, as
  // a socket shows the peer's FIN behind unread bytes.
  bool waitForEnd(platform::Clock::time_point deadline, std::stop_token stop) override;
  // How many waitForEnd() calls are waiting now.
  int endWatchers() const;

 private:
  friend std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memoryPipe();

  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Inbox> peer_;  // the other end's inbox, when part of a pipe
  std::atomic<int> endWatchers_{0};

  mutable std::mutex mutex_;  // guards the fields below
  std::vector<Write> writes_;
  std::optional<platform::Clock::time_point> readDeadline_;
  std::optional<platform::Clock::time_point> writeDeadline_;
  std::optional<Error> writeFailure_;
  int closeCount_ = 0;

  Result<> record(std::span<const std::uint8_t> data, bool more);
};

// Two connected ends: each write of one becomes one piece read by the other; closing one is the
// orderly end for the other.
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memoryPipe();

}  // namespace hv::test
