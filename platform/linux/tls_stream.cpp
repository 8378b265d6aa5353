#include "platform/linux/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <system_error>

#include "platform/poll_timeout.hpp"

namespace hv::platform::tls {
namespace {

constexpr auto closeNotifyTimeout = std::chrono::seconds(5);

bool isRetry(int code) { return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE; }
short eventsFor(int code) { return code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN; }

// A deadline as one atomic word, 0 for none; no real deadline falls on the clock's epoch.
Clock::rep ticksOf(Clock::time_point deadline) {
  Clock::rep ticks = deadline.time_since_epoch().count();
  return ticks == 0 ? 1 : ticks;
}
Clock::time_point deadlineOf(Clock::rep ticks) {
  return ticks == 0 ? Clock::time_point::max() : Clock::time_point(Clock::duration(ticks));
}

}  // namespace

Error describeFailure(SSL* ssl, int sslError, int sysErrno) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return endOfStream();
  if (sslError == SSL_ERROR_SYSCALL && sysErrno != 0) {
    ERR_clear_error();
    return Error{lowerFirstLetter(std::generic_category().message(sysErrno))};
  }
  // The peer dropped the connection without a word, in the middle of the handshake or a record.
  if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return unexpectedEnd();
  unsigned long code = ERR_peek_error();
  long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
  ERR_clear_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
      verify != X509_V_OK) {
    return Error{std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify)};
  }
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return Error{std::string("tls: ") + (reason ? reason : "protocol error")};
}

bool waitFor(pollfd (&set)[2], short events, Clock::time_point deadline) {
  set[0].events = events;
  for (;;) {
    auto timeout = pollTimeout(deadline);
    if (!timeout) return false;
    int ready = ::poll(set, 2, *timeout);
    // A failed poll is left to the next SSL call to report.
    if (ready != 0 && !(ready < 0 && errno == EINTR)) return true;
  }
}

TlsStream::TlsStream(int fd, SSL* ssl, int wakeFd)
    : fd_(fd),
      ssl_(ssl),
      wakeFd_(wakeFd),
      readWait_{{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}},
      writeWait_{{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}} {
  // The socket's BIO reads and writes; the write side may carry a handshake buffer on top of it.
  setMoreRecordsFlag(SSL_get_rbio(ssl_), &moreRecords_);
  held_.reserve(16);
}

TlsStream::~TlsStream() {
  close();
  SSL_free(ssl_);
  ::close(fd_);
  ::close(wakeFd_);
}

Result<std::size_t> TlsStream::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  for (;;) {
    if (closing_.load()) return std::unexpected(closedError());
    int code;
    {
      std::lock_guard lock(sslMutex_);
      ERR_clear_error();
      errno = 0;
      std::size_t got = 0;
      int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
      if (result == 1) return got;
      int sysErrno = errno;
      code = SSL_get_error(ssl_, result);
      if (!isRetry(code)) {
        if (code != SSL_ERROR_ZERO_RETURN) broken_ = true;
        return std::unexpected(describeFailure(ssl_, code, sysErrno));
      }
    }
    // Nothing is lost by giving up here: OpenSSL keeps a partial record for the next read.
    if (!waitFor(readWait_, eventsFor(code), deadlineOf(readDeadline_.load()))) {
      return std::unexpected(timeoutError());
    }
  }
}

Result<> TlsStream::writeMore(std::span<const std::uint8_t> data) {
  if (writeTimedOut_.load()) return std::unexpected(timeoutError());
  if (closing_.load()) return std::unexpected(closedError());
  if (data.empty()) return {};
  // Frames of a batch lie back to back: a piece that continues the last one joins it.
  if (!held_.empty() && held_.back().data() + held_.back().size() == data.data()) {
    held_.back() = {held_.back().data(), held_.back().size() + data.size()};
  } else {
    held_.push_back(data);
  }
  return {};
}

Result<> TlsStream::write(std::span<const std::uint8_t> data) {
  if (writeTimedOut_.load()) {
    held_.clear();
    return std::unexpected(timeoutError());
  }
  // Announced before close() can look, so close() never sends its alert into the middle of a record.
  writing_.store(true);
  struct Done {
    std::atomic<bool>& writing;
    std::vector<std::span<const std::uint8_t>>& held;
    ~Done() {
      held.clear();
      writing.store(false);
    }
  } done{writing_, held_};

  if (held_.empty()) return send(data, false);
  if (auto added = writeMore(data); !added) return added;
  return sendHeld();
}

// Bytes that lie together in memory go to OpenSSL as they are, in whole records; a record that
// would end in a later piece than it starts is put together in seam_ first, so pieces share
// records and no record is cut short at a piece's end.
Result<> TlsStream::sendHeld() {
  std::size_t index = 0;
  std::span<const std::uint8_t> piece = held_[0];
  auto advance = [&](std::size_t count) {
    piece = piece.subspan(count);
    while (piece.empty() && ++index < held_.size()) piece = held_[index];
  };
  while (index < held_.size()) {
    bool lastPiece = index + 1 == held_.size();
    if (lastPiece) return send(piece, false);
    std::size_t whole = piece.size() - piece.size() % maxRecord;
    if (whole > 0) {
      if (auto sent = send(piece.first(whole), true); !sent) return sent;
      advance(whole);
      continue;
    }
    seam_.clear();
    while (seam_.size() < maxRecord && index < held_.size()) {
      std::size_t take = std::min(maxRecord - seam_.size(), piece.size());
      seam_.insert(seam_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
      advance(take);
    }
    if (auto sent = send(seam_, index < held_.size()); !sent) return sent;
  }
  return {};
}

Result<> TlsStream::send(std::span<const std::uint8_t> data, bool moreFollows) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (closing_.load()) return std::unexpected(closedError());
    int code;
    {
      std::lock_guard lock(sslMutex_);
      ERR_clear_error();
      errno = 0;
      std::size_t wrote = 0;
      // Each call writes one record (partial writes are on).
      moreRecords_ = moreFollows || data.size() - sent > maxRecord;
      int result = SSL_write_ex(ssl_, data.data() + sent, data.size() - sent, &wrote);
      moreRecords_ = false;
      if (result == 1) {
        sent += wrote;
        continue;
      }
      int sysErrno = errno;
      code = SSL_get_error(ssl_, result);
      if (!isRetry(code)) {
        broken_ = true;
        return std::unexpected(describeFailure(ssl_, code, sysErrno));
      }
    }
    if (!waitFor(writeWait_, eventsFor(code), deadlineOf(writeDeadline_.load()))) {
      writeTimedOut_ = true;
      return std::unexpected(timeoutError());
    }
  }
  return {};
}

void TlsStream::setReadDeadline(Clock::time_point deadline) { readDeadline_.store(ticksOf(deadline)); }

void TlsStream::setWriteDeadline(Clock::time_point deadline) { writeDeadline_.store(ticksOf(deadline)); }

void TlsStream::clearDeadlines() {
  readDeadline_.store(0);
  writeDeadline_.store(0);
}

void TlsStream::close() {
  if (closing_.exchange(true)) return;
  if (!writing_.load() && !writeTimedOut_.load() && !broken_.load()) {
    sendCloseNotify(Clock::now() + closeNotifyTimeout);
  }
  // Both steps wake a thread waiting in poll; the descriptors stay open until destruction.
  ::shutdown(fd_, SHUT_RDWR);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
}

// What has come on the socket, through TLS without taking any of it: session tickets and key
// updates are taken in, a closing alert is an end, bytes for the reader stay where they are. The
// record buffers this sets up are let go of again unless bytes wait in them.
TlsStream::Input TlsStream::takeInWhatCame() {
  std::lock_guard lock(sslMutex_);
  ERR_clear_error();
  std::uint8_t byte;
  std::size_t got = 0;
  int result = SSL_peek_ex(ssl_, &byte, 1, &got);
  if (result == 1) return Input::forTheReader;
  int code = SSL_get_error(ssl_, result);
  if (isRetry(code)) {
    SSL_free_buffers(ssl_);
    return Input::nothing;
  }
  ERR_clear_error();
  if (code != SSL_ERROR_ZERO_RETURN) broken_ = true;
  return Input::ended;
}

// While it waits it watches the socket, not the session: the relay's TCP end (or reset) shows
// without TLS reading a record, so a connection that waits unused keeps no record buffers, and
// the session tickets that come after the handshake wait in the socket. When the wait ends short
// of that, what came meanwhile goes through TLS once, so that a closing alert the relay sent
// while keeping TCP open shows then, before the connection is used.
bool TlsStream::waitForEnd(Clock::time_point deadline, std::stop_token stop) {
  if (closing_.load()) return true;
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return Stream::waitForEnd(deadline, stop);
  bool ended = false;
  bool pollFailed = false;
  {
    std::stop_callback wake(stop, [stopFd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto ignored = ::write(stopFd, &one, sizeof one);
    });
    // The relay's end shows as POLLRDHUP (its FIN) or POLLHUP and POLLERR (a reset), which poll
    // reports whatever is asked; the bytes before it are not asked about.
    pollfd set[3] = {{fd_, POLLRDHUP, 0}, {wakeFd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      auto timeout = pollTimeout(deadline);
      if (!timeout) break;
      int ready = ::poll(set, 3, *timeout);
      if (ready < 0 && errno == EINTR) continue;
      pollFailed = ready < 0;
      if (ready > 0) ended = set[0].revents != 0 || set[1].revents != 0;
      break;
    }
  }
  ::close(stopFd);
  // A poll that fails is no end (the next read reports what is wrong), and is not tried again in a
  // loop: the wait is waited out as by a stream that cannot watch.
  if (pollFailed) return Stream::waitForEnd(deadline, stop);
  if (ended || closing_.load()) return true;
  pollfd now{fd_, POLLIN, 0};
  return ::poll(&now, 1, 0) > 0 && takeInWhatCame() == Input::ended;
}

void TlsStream::sendCloseNotify(Clock::time_point deadline) {
  pollfd wait[2] = {{fd_, POLLOUT, 0}, {-1, 0, 0}};
  for (;;) {
    int code;
    {
      std::lock_guard lock(sslMutex_);
      ERR_clear_error();
      int result = SSL_shutdown(ssl_);
      if (result >= 0) return;  // sent; the relay's own alert is not awaited
      code = SSL_get_error(ssl_, result);
      ERR_clear_error();
    }
    if (code != SSL_ERROR_WANT_WRITE || !waitFor(wait, POLLOUT, deadline)) return;
  }
}

}  // namespace hv::platform::tls
