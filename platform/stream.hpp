#pragma once
// A connected byte stream: one thread may read while another writes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>

#include "base/error.hpp"

namespace hv::platform {

using Clock = std::chrono::steady_clock;

// What a stream's reads and writes fail with once close() has begun.
inline Error closedError() { return Error{"use of closed connection"}; }

class Stream {
 public:
  virtual ~Stream() = default;

  // Waits until at least one byte is available and returns how many were stored in `buffer`.
  // The peer's orderly end is an error of kind endOfStream ("EOF").
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

  // Sends all of `data` or fails. A write unfinished at the write deadline fails with kind
  // timedOut, after which the stream is not written again.
  virtual Result<> write(std::span<const std::uint8_t> data) = 0;

  // Writes `data` as the first part of what the next write() on the same thread sends. A stream
  // may hold these bytes back and send them with that write's bytes in one piece (one TLS record
  // and one send for a frame's header and payload); they are sent in order either way, and a
  // failure to send them shows here or on the next write(). Only writeMore() or write() may
  // follow; a stream that holds several pieces sends them together in as few records as they
  // fit, and the caller must not change or free the held bytes before that write() returns.
  virtual Result<> writeMore(std::span<const std::uint8_t> data) { return write(data); }

  // A read still waiting for data at the read deadline fails with kind timedOut ("i/o timeout");
  // bytes that have already arrived are returned whatever the time. The stream stays readable: a
  // later read, under a later deadline or none, picks up where the timed-out one stopped. The
  // deadline bounds the reads that start after it is set.
  virtual void setReadDeadline(Clock::time_point deadline) = 0;
  virtual void setWriteDeadline(Clock::time_point deadline) = 0;
  // Clears the read and the write deadline.
  virtual void clearDeadlines() = 0;

  // Ends the stream; a read or write blocked in another thread fails at once. May be called from
  // any thread, more than once.
  virtual void close() = 0;

  // For a connection that waits unused, while no thread reads it: waits until the peer ends or
  // breaks the connection (true), or until `deadline` passes or `stop` is requested (false).
  // Nothing is read for the caller: bytes that come meanwhile are left for the next read. A
  // stream that cannot watch for its end sees none and waits out the deadline or the stop.
  virtual bool waitForEnd(Clock::time_point deadline, std::stop_token stop);
};

}  // namespace hv::platform
