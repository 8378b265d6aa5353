/*
 * MemoryStream is a Stream held in memory: reads come from an Inbox that the test fills with feed,
 * ends with finish or fails with failReadsWith, while each write is recorded with its deadline and
 * writeMore flag for later inspection. Two locks split the state: inbox_->mutex guards the
 * incoming pieces and wakes readers and end watchers through its condition variable, and mutex_
 * guards deadlines, recorded writes and the close count. memoryPipe links two streams so each
 * one's writes land in the other's inbox and a close ends the other's reads.
 */
#include "support/memory_stream.hpp"

#include <algorithm>
#include <cstring>

namespace hv::test {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each int is cut to its low eight bits, so 256 gives 0 and -1 gives 255.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

namespace {

// Sets ended under the inbox's lock so a waiter checking its predicate cannot miss the change.
void endInbox(Inbox& inbox) {
  std::lock_guard lock(inbox.mutex);
  inbox.ended = true;
  inbox.changed.notify_all();
}

}  // namespace

MemoryStream::MemoryStream() : inbox_(std::make_shared<Inbox>()) {}

void MemoryStream::feed(Bytes piece) {
  std::lock_guard lock(inbox_->mutex);
  // An empty piece is not queued, so read never returns zero bytes for it, but waiters are still
  // woken.
  if (!piece.empty()) inbox_->pieces.push_back(std::move(piece));
  inbox_->changed.notify_all();
}

void MemoryStream::finish() { endInbox(*inbox_); }

void MemoryStream::failReadsWith(Error error) {
  std::lock_guard lock(inbox_->mutex);
  inbox_->failure = std::move(error);
  inbox_->changed.notify_all();
}

void MemoryStream::failWritesWith(Error error) {
  std::lock_guard lock(mutex_);
  writeFailure_ = std::move(error);
}

std::vector<MemoryStream::Write> MemoryStream::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

Bytes MemoryStream::written() const {
  std::lock_guard lock(mutex_);
  Bytes all;
  for (const auto& w : writes_) all.insert(all.end(), w.data.begin(), w.data.end());
  return all;
}

std::optional<platform::Clock::time_point> MemoryStream::writeDeadline() const {
  std::lock_guard lock(mutex_);
  return writeDeadline_;
}

int MemoryStream::closeCount() const {
  std::lock_guard lock(mutex_);
  return closeCount_;
}

Result<std::size_t> MemoryStream::read(std::span<std::uint8_t> buffer) {
  std::optional<platform::Clock::time_point> deadline;
  {
    // The deadline is copied under mutex_, and that lock is released before the inbox lock is
    // taken, so the two are never held together here.
    std::lock_guard lock(mutex_);
    deadline = readDeadline_;
  }
  std::unique_lock lock(inbox_->mutex);
  auto ready = [&] { return !inbox_->pieces.empty() || inbox_->ended || inbox_->failure || closed(); };
  if (!deadline) {
    inbox_->changed.wait(lock, ready);
  } else if (!inbox_->changed.wait_until(lock, *deadline, ready)) {
    return std::unexpected(timeoutError());
  }
  // A close wins over queued data, and queued data wins over a failure or the end, so fed bytes
  // are all read before finish or failReadsWith shows.
  if (closed()) return fail("use of closed connection");
  if (inbox_->pieces.empty()) {
    if (inbox_->failure) return std::unexpected(*inbox_->failure);
    return std::unexpected(endOfStream());
  }
  const Bytes& piece = inbox_->pieces.front();
  // A read takes from one piece only: a 5-byte piece read with a 3-byte buffer gives 3 and keeps
  // offset 3, and the next read gives the last 2 and drops the piece.
  std::size_t n = std::min(buffer.size(), piece.size() - inbox_->offset);
  std::memcpy(buffer.data(), piece.data() + inbox_->offset, n);
  inbox_->offset += n;
  if (inbox_->offset == piece.size()) {
    inbox_->pieces.pop_front();
    inbox_->offset = 0;
  }
  return n;
}

bool MemoryStream::waitForEnd(platform::Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(inbox_->mutex);
  // endWatchers_ counts the waits under way, so a test can tell a wait has started.
  ++endWatchers_;
  // This overload also returns on a stop; its result is the predicate, so a stop or the deadline
  // gives false unless the end has come.
  bool ended = inbox_->changed.wait_until(lock, stop, deadline,
                                          [&] { return inbox_->ended || inbox_->failure || closed(); });
  --endWatchers_;
  return ended;
}

int MemoryStream::endWatchers() const { return endWatchers_.load(); }

Result<> MemoryStream::write(std::span<const std::uint8_t> data) { return record(data, false); }

Result<> MemoryStream::writeMore(std::span<const std::uint8_t> data) { return record(data, true); }

Result<> MemoryStream::record(std::span<const std::uint8_t> data, bool more) {
  {
    std::lock_guard lock(mutex_);
    // Any close of this stream makes later writes fail before they are recorded.
    if (closeCount_ > 0) return fail("use of closed connection");
    if (writeFailure_) return std::unexpected(*writeFailure_);
    // Each write is kept whole, with the write deadline then in force and whether it came from
    // writeMore.
    writes_.push_back(Write{Bytes(data.begin(), data.end()), writeDeadline_, more});
  }
  if (peer_) {
    std::lock_guard lock(peer_->mutex);
    // When this stream is one end of a pipe the bytes also go to the peer's inbox; an empty write
    // queues nothing there but still wakes its readers.
    if (!data.empty()) peer_->pieces.emplace_back(data.begin(), data.end());
    peer_->changed.notify_all();
  }
  return {};
}

void MemoryStream::setReadDeadline(platform::Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  readDeadline_ = deadline;
}

void MemoryStream::setWriteDeadline(platform::Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  writeDeadline_ = deadline;
}

void MemoryStream::clearDeadlines() {
  std::lock_guard lock(mutex_);
  readDeadline_.reset();
  writeDeadline_.reset();
}

void MemoryStream::close() {
  {
    std::lock_guard lock(mutex_);
    ++closeCount_;
  }
  // Wake a blocked read on this end; the other end of a pipe sees an orderly end.
  { std::lock_guard lock(inbox_->mutex); }
  inbox_->changed.notify_all();
  // The peer's reads end in endOfStream once its queued pieces are read.
  if (peer_) endInbox(*peer_);
}

std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memoryPipe() {
  auto a = std::make_unique<MemoryStream>();
  auto b = std::make_unique<MemoryStream>();
  // Each end holds the other's inbox through a shared pointer, so a write still has an inbox to
  // fill after the other stream is destroyed.
  a->peer_ = b->inbox_;
  b->peer_ = a->inbox_;
  return {std::move(a), std::move(b)};
}

}  // namespace hv::test
