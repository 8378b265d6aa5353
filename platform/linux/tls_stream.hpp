#pragma once
// The relay connection on Linux: an OpenSSL session over a non-blocking socket that one thread
// reads while another writes.

#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/stream.hpp"

namespace hv::platform::tls {

// Short lowercase text for a failed OpenSSL call: the verification result, the library's reason,
// or the system's error for a failed socket call. `sysErrno` is errno as the call left it.
Error describeFailure(SSL* ssl, int sslError, int sysErrno);

// The flag a relay socket's BIO reads before each send (see TlsStream), or none.
inline void setMoreRecordsFlag(BIO* bio, const bool* flag) { BIO_set_data(bio, const_cast<bool*>(flag)); }
inline bool moreRecordsFollow(BIO* bio) {
  const auto* flag = static_cast<const bool*>(BIO_get_data(bio));
  return flag != nullptr && *flag;
}

// Waits for `events` on `fd` or for `wakeFd` to become readable, until `deadline` (or for good when
// it is max()). Returns false when the deadline passed first.
bool waitFor(pollfd (&set)[2], short events, Clock::time_point deadline);

class TlsStream final : public Stream {
 public:
  // Takes ownership of a connected non-blocking socket, an SSL that completed its handshake on it,
  // and an event descriptor that close() signals.
  TlsStream(int fd, SSL* ssl, int wakeFd);
  ~TlsStream() override;

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<> write(std::span<const std::uint8_t> data) override;
  Result<> writeMore(std::span<const std::uint8_t> data) override;
  void setReadDeadline(Clock::time_point deadline) override;
  void setWriteDeadline(Clock::time_point deadline) override;
  void clearDeadlines() override;
  void close() override;
  bool waitForEnd(Clock::time_point deadline, std::stop_token stop) override;

 private:
  // The most that one TLS record carries.
  static constexpr std::size_t maxRecord = 16384;

  enum class Input { nothing, forTheReader, ended };
  Input takeInWhatCame();
  Result<> sendHeld();
  Result<> send(std::span<const std::uint8_t> data, bool moreFollows);
  void sendCloseNotify(Clock::time_point deadline);

  const int fd_;
  SSL* const ssl_;
  const int wakeFd_;

  std::mutex sslMutex_;  // held only around each call into ssl_, never while waiting
  // Read by the socket's BIO under sslMutex_: the record being sent has more of the same write
  // behind it, so the kernel may hold it until the write's last record.
  bool moreRecords_ = false;

  // Owned by the reading and the writing thread respectively, reused on every wait.
  pollfd readWait_[2];
  pollfd writeWait_[2];
  // The writing thread's: the pieces from writeMore() (the caller's bytes, not copies) and the
  // record put together where one record spans two pieces.
  std::vector<std::span<const std::uint8_t>> held_;
  std::vector<std::uint8_t> seam_;

  // Steady-clock ticks of each deadline; 0 when there is none.
  std::atomic<Clock::rep> readDeadline_{0};
  std::atomic<Clock::rep> writeDeadline_{0};
  std::atomic<bool> writing_{false};        // a write is under way on some thread
  std::atomic<bool> closing_{false};        // close() has begun: reads and writes fail from now on
  std::atomic<bool> writeTimedOut_{false};  // never write again, not even the close-notify alert
  std::atomic<bool> broken_{false};         // the session had a fatal error: no close-notify either
};

}  // namespace hv::platform::tls
