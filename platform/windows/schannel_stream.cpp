#include "platform/windows/schannel_stream.hpp"

#include <algorithm>
#include <cstring>

namespace hv::platform {

namespace {

// How long the closing alert may take before the socket is shut regardless.
constexpr auto closeNotifyLimit = std::chrono::seconds(5);

// One TLS record and then some per receive.
constexpr std::size_t receiveChunk = 16 * 1024 + 512;

// Input held for one handshake message that SSPI still finds incomplete. Far above any server's
// certificate chain (OpenSSL refuses a chain over 100 KiB by default); past it the input is no
// message, and holding more would only let the server grow this process.
constexpr std::size_t handshakeInputLimit = 256 * 1024;

// The first byte of a TLS 1.2 record carrying an alert (TLS 1.3 shows every record as data).
constexpr std::uint8_t alertRecord = 21;

// An input token with nothing in it still points somewhere.
std::uint8_t noBytes[1];

}  // namespace

SchannelStream::SchannelStream(SspiCalls sspi, std::unique_ptr<StreamSocket> socket)
    : sspi_(std::move(sspi)), socket_(std::move(socket)) {}

SchannelStream::~SchannelStream() { close(); }

Result<std::size_t> SchannelStream::receiveMore(std::optional<Clock::time_point> deadline, bool closable) {
  std::size_t had = incoming_.size();
  incoming_.resize(had + receiveChunk);
  StreamSocket::Transfer received =
      socket_->receive({incoming_.data() + had, receiveChunk}, deadline, closable);
  bool done = received.outcome == StreamSocket::Outcome::done;
  incoming_.resize(had + (done ? std::min(received.bytes, receiveChunk) : 0));
  switch (received.outcome) {
    case StreamSocket::Outcome::done:
      return received.bytes;
    case StreamSocket::Outcome::closed:
      return std::unexpected(closedError());
    case StreamSocket::Outcome::timedOut:
      return std::unexpected(timeoutError());
    case StreamSocket::Outcome::failed:
      break;
  }
  return fail("read: " + received.error);
}

Result<> SchannelStream::sendAll(std::span<const std::uint8_t> data, std::optional<Clock::time_point> deadline,
                                 bool closable) {
  while (!data.empty()) {
    StreamSocket::Transfer sent = socket_->send(data, deadline, closable);
    switch (sent.outcome) {
      case StreamSocket::Outcome::done:
        if (sent.bytes == 0) return fail("write: nothing was sent");
        data = data.subspan(std::min(sent.bytes, data.size()));
        break;
      case StreamSocket::Outcome::closed:
        return std::unexpected(closedError());
      case StreamSocket::Outcome::timedOut:
        return std::unexpected(timeoutError());
      case StreamSocket::Outcome::failed:
        return fail("write: " + sent.error);
    }
  }
  return {};
}

// Sends a token InitializeSecurityContext made and gives its memory back.
Result<> SchannelStream::sendToken(sspi::Buffer& token, std::optional<Clock::time_point> deadline, bool closable) {
  if (token.data == nullptr) return {};
  Result<> sent;
  if (token.size > 0) sent = sendAll({static_cast<const std::uint8_t*>(token.data), token.size}, deadline, closable);
  sspi_.freeBuffer(token.data);
  token.data = nullptr;
  return sent;
}

std::optional<Clock::time_point> SchannelStream::readDeadline() const {
  if (Clock::rep at = readDeadline_.load(); at != noDeadline) return Clock::time_point(Clock::duration(at));
  return std::nullopt;
}

std::optional<Clock::time_point> SchannelStream::writeDeadline() const {
  if (Clock::rep at = writeDeadline_.load(); at != noDeadline) return Clock::time_point(Clock::duration(at));
  return std::nullopt;
}

// One InitializeSecurityContext call over what has arrived (an empty token when nothing has). Its
// answer leaves before any record encrypted after the call, which may have changed the keys.
Result<SchannelStream::Step> SchannelStream::handshakeStep(std::optional<Clock::time_point> deadline,
                                                           bool closable) {
  std::unique_lock record(recordMutex_);
  sspi::Buffer input[2]{
      {static_cast<std::uint32_t>(incoming_.size()), sspi::tokenBuffer, incoming_.empty() ? noBytes : incoming_.data()},
      {0, sspi::emptyBuffer, nullptr}};
  sspi::Buffer output{0, sspi::tokenBuffer, nullptr};
  sspi::Status status;
  bool messageTaken = false;
  {
    std::lock_guard context(contextMutex_);
    status = sspi_.initialize(input, output);
    // Writers go on once the message is taken whole; after a failure they learn it from the read.
    messageTaken = handshakePending_ && status == sspi::ok;
    if (messageTaken) handshakePending_ = false;
  }
  if (status == sspi::incompleteMessage) {
    if (output.data != nullptr) sspi_.freeBuffer(output.data);
    return Step::readMore;
  }
  if (status == sspi::incompleteCredentials) {
    // No client certificate is ever presented; going on without one only fails later, or worse,
    // passes with a server that expected one.
    if (output.data != nullptr) sspi_.freeBuffer(output.data);
    return fail("tls: handshake: the server asked for a client certificate, which is not supported");
  }

  Result<> sent;
  if (!established_) {
    sent = sendToken(output, deadline, closable);
  } else if (writeBroken_.load()) {
    if (output.data != nullptr) sspi_.freeBuffer(output.data);  // nothing may follow a record cut off
  } else {
    sent = sendToken(output, writeDeadline(), true);
    if (!sent && (sent.error().kind == ErrorKind::timedOut || closed_.load())) writeBroken_ = true;
  }
  if (messageTaken) {
    record.unlock();
    messageTaken_.notify_all();  // the answer is on the wire: records may follow it
  }
  if (!sent) return std::unexpected(sent.error());
  if (sspi::failed(status)) return fail("tls: handshake: " + sspi_.describe(status));

  // What the call left is for the next call, or once the context is complete, for DecryptMessage.
  if (input[1].type == sspi::extraBuffer && input[1].size > 0 && input[1].size <= incoming_.size()) {
    incoming_.erase(incoming_.begin(), incoming_.end() - input[1].size);
  } else {
    incoming_.clear();
  }
  if (status == sspi::ok) return Step::done;
  return Step::again;  // SEC_I_CONTINUE_NEEDED
}

// Runs the handshake until the context is complete, reading from the socket only when the
// handshake waits for the server. With `feedFirst` the first call takes whatever is there, even
// nothing: after the handshake, what DecryptMessage left. False when `deadline` passed while it
// waited for the server: what had arrived stays in incoming_, so a later call carries on.
Result<bool> SchannelStream::continueHandshake(std::optional<Clock::time_point> deadline, bool closable,
                                               bool feedFirst) {
  bool mustRead = !feedFirst && incoming_.empty();
  for (;;) {
    if (mustRead) {
      if (incoming_.size() >= handshakeInputLimit)
        return fail("tls: handshake: a handshake message larger than " + std::to_string(handshakeInputLimit / 1024) +
                    " KiB");
      auto got = receiveMore(deadline, closable);
      if (!got && got.error().kind == ErrorKind::timedOut) return false;
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        if (established_) return std::unexpected(unexpectedEnd());
        return fail("tls: handshake: connection closed by the server");
      }
    }
    auto step = handshakeStep(deadline, closable);
    if (!step) return std::unexpected(step.error());
    if (*step == Step::done) return true;
    mustRead = *step == Step::readMore || incoming_.empty();
  }
}

Result<> SchannelStream::handshake(Clock::time_point deadline, const std::function<Result<>()>& check) {
  sspi::Buffer output{0, sspi::tokenBuffer, nullptr};
  sspi::Status status = sspi_.initialize({}, output);
  if (status != sspi::continueNeeded) {
    if (output.data != nullptr) sspi_.freeBuffer(output.data);
    return fail("tls: handshake: " + sspi_.describe(status));
  }
  if (auto sent = sendToken(output, deadline, false); !sent) return sent;
  auto done = continueHandshake(deadline, false, false);
  if (!done) return std::unexpected(done.error());
  if (!*done) return fail("tls: handshake timed out", ErrorKind::timedOut);
  if (auto checked = check(); !checked) return checked;

  status = sspi_.queryStreamSizes(sizes_);
  if (status != sspi::ok) return fail("tls: " + sspi_.describe(status));
  if (sizes_.maximumMessage == 0) return fail("tls: the connection takes no data");
  // Only TLS 1.3 has messages after the handshake; on an older protocol it would be a renegotiation.
  std::uint32_t protocol = 0;
  takesPostHandshakeMessages_ = sspi_.queryProtocol(protocol) == sspi::ok && (protocol & sspi::protocolTls13Client);
  established_ = true;
  return {};
}

// Decrypts the record at the front of what has arrived; false while that record is incomplete.
Result<bool> SchannelStream::decryptNext() {
  const std::uint8_t recordType = incoming_.front();
  sspi::Buffer parts[4]{{static_cast<std::uint32_t>(incoming_.size()), sspi::dataBuffer, incoming_.data()}, {}, {}, {}};
  sspi::Status status;
  bool afterOurClose = false;
  {
    std::lock_guard lock(contextMutex_);
    status = sspi_.decrypt(parts);
    // From here until InitializeSecurityContext has the message, nothing may be encrypted. A
    // stream we closed takes no message: its context has made the closing alert.
    afterOurClose = closed_.load();
    if (status == sspi::renegotiate && takesPostHandshakeMessages_ && !afterOurClose) handshakePending_ = true;
  }
  if (status == sspi::incompleteMessage) return false;
  if (status != sspi::ok && status != sspi::renegotiate && status != sspi::contextExpired)
    return fail("tls: read: " + sspi_.describe(status));

  const sspi::Buffer* data = nullptr;
  const sspi::Buffer* extra = nullptr;
  for (const sspi::Buffer& part : parts) {
    if (part.type == sspi::dataBuffer && data == nullptr) data = &part;
    if (part.type == sspi::extraBuffer && extra == nullptr) extra = &part;
  }
  plain_.clear();
  plainOffset_ = 0;
  if (data != nullptr && data->size > 0) {
    auto* start = static_cast<const std::uint8_t*>(data->data);
    plain_.assign(start, start + data->size);
  }
  std::size_t extraBytes = extra != nullptr ? std::min<std::size_t>(extra->size, incoming_.size()) : 0;
  incoming_.erase(incoming_.begin(), incoming_.end() - static_cast<std::ptrdiff_t>(extraBytes));

  if (status == sspi::contextExpired) {
    peerEnded_ = true;  // the server's close-notify alert
  } else if (status == sspi::renegotiate) {
    // A ticket or key update of TLS 1.3 is taken (read() hands it on); a renegotiation would
    // change the server unchecked, and nothing here asks for one. After our own close the status
    // says nothing of the server's wishes.
    if (afterOurClose) return std::unexpected(closedError());
    if (!takesPostHandshakeMessages_) {
      readFailed_ = Error{"tls: read: the server asked to renegotiate the connection, which is not supported"};
      return std::unexpected(*readFailed_);
    }
  } else if (plain_.empty() && recordType == alertRecord) {
    // Wine's SChannel reports the close-notify alert as an empty record of its own type; an empty
    // application record is no end.
    peerEnded_ = true;
  }
  return true;
}

Result<std::size_t> SchannelStream::read(std::span<std::uint8_t> buffer) {
  if (closed_.load()) return std::unexpected(closedError());
  for (;;) {
    if (plainOffset_ < plain_.size()) {
      std::size_t n = std::min(buffer.size(), plain_.size() - plainOffset_);
      std::memcpy(buffer.data(), plain_.data() + plainOffset_, n);
      plainOffset_ += n;
      return n;
    }
    if (peerEnded_) return std::unexpected(endOfStream());
    if (readFailed_) return std::unexpected(*readFailed_);
    if (buffer.empty()) return 0;

    if (handshakePending_) {
      // A message after the handshake: InitializeSecurityContext takes what DecryptMessage left,
      // and the socket is read only while it asks for more, with no lock held.
      auto handled = continueHandshake(readDeadline(), true, true);
      if (!handled) {
        readFailed_ = handled.error();  // the context is out of step with the server for good
        endWaitsForMessage(handled.error());
        return std::unexpected(handled.error());
      }
      // The rest of the message is late, not lost: writers keep waiting for it.
      if (!*handled) return std::unexpected(timeoutError());
      continue;
    }
    if (!incoming_.empty()) {
      auto decrypted = decryptNext();
      if (!decrypted) return std::unexpected(decrypted.error());
      if (*decrypted) continue;
    }

    auto got = receiveMore(readDeadline(), true);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      // The server dropped TCP without the alert: a clean end between records, a cut one inside.
      if (incoming_.empty()) return std::unexpected(endOfStream());
      return std::unexpected(unexpectedEnd());
    }
  }
}

// One step over what has arrived: a record decrypted, or the message after the handshake given to
// InitializeSecurityContext. False when more must arrive first.
Result<bool> SchannelStream::takeArrived() {
  if (handshakePending_) {
    auto step = handshakeStep(std::nullopt, true);
    if (!step) {
      readFailed_ = step.error();  // as in read(): the context is out of step with the server for good
      endWaitsForMessage(step.error());
      return std::unexpected(step.error());
    }
    return *step == Step::done || (*step == Step::again && !incoming_.empty());
  }
  if (incoming_.empty()) return false;
  return decryptNext();
}

bool SchannelStream::waitForEnd(Clock::time_point deadline, std::stop_token stop) {
  for (;;) {
    if (closed_.load() || peerEnded_ || readFailed_) return true;
    // Bytes for the reader come first: no end shows past them without taking them.
    if (plainOffset_ < plain_.size()) return Stream::waitForEnd(deadline, stop);
    auto taken = takeArrived();
    if (!taken) return true;  // broken: the next read reports how
    if (*taken) continue;
    if (handshakePending_ && incoming_.size() >= handshakeInputLimit) return true;
    StreamSocket::Transfer ready = socket_->awaitInput(deadline, stop);
    if (ready.outcome == StreamSocket::Outcome::timedOut) return false;
    if (ready.outcome != StreamSocket::Outcome::done) return true;
    // Something is there to receive, so this returns at once: bytes, or 0 at the server's end.
    auto got = receiveMore(std::nullopt, true);
    if (!got || *got == 0) return true;
  }
}

// The message writers wait for will never be taken: they fail with the read's reason.
void SchannelStream::endWaitsForMessage(const Error& why) {
  {
    std::lock_guard record(recordMutex_);
    messageLost_ = why;
  }
  messageTaken_.notify_all();
}

// Under recordMutex_: EncryptMessage on `parts` once no message after the handshake waits for
// InitializeSecurityContext, which is the reader's next call when the message is whole, or once
// its missing records arrive. The wait ends with the write's deadline, the stream's close or the
// read's failure.
Result<sspi::Status> SchannelStream::encryptUnlessMessagePending(std::unique_lock<std::mutex>& record,
                                                                 std::span<sspi::Buffer> parts,
                                                                 std::optional<Clock::time_point> deadline) {
  for (;;) {
    {
      std::lock_guard context(contextMutex_);
      if (!handshakePending_) return sspi_.encrypt(parts);
    }
    if (closed_.load()) return std::unexpected(closedError());
    if (messageLost_) return fail("tls: write: " + messageLost_->message);
    if (!deadline) {
      messageTaken_.wait(record);
    } else if (messageTaken_.wait_until(record, *deadline) == std::cv_status::timeout) {
      std::lock_guard context(contextMutex_);
      if (handshakePending_) {
        writeBroken_ = true;
        return std::unexpected(timeoutError());
      }
    }
  }
}

void SchannelStream::dropHeld() {
  held_.clear();
  heldBytes_ = 0;
}

// Encrypts and sends the held pieces in records filled to the largest payload; unless `all`, the
// bytes that would not fill a record stay held.
Result<> SchannelStream::sendHeld(bool all) {
  std::optional<Clock::time_point> deadline = writeDeadline();
  const std::size_t largest = sizes_.maximumMessage;
  std::size_t piece = 0;
  std::size_t offset = 0;
  while (heldBytes_ > 0 && (all || heldBytes_ >= largest)) {
    std::unique_lock record(recordMutex_);
    if (deadline && Clock::now() >= *deadline) {
      writeBroken_ = true;
      return std::unexpected(timeoutError());
    }
    std::size_t size = std::min(heldBytes_, largest);
    record_.resize(sizes_.header + size + sizes_.trailer);
    for (std::size_t filled = 0; filled < size;) {
      std::span<const std::uint8_t> from = held_[piece];
      std::size_t n = std::min(from.size() - offset, size - filled);
      std::memcpy(record_.data() + sizes_.header + filled, from.data() + offset, n);
      filled += n;
      offset += n;
      if (offset == from.size()) {
        ++piece;
        offset = 0;
      }
    }
    sspi::Buffer parts[4]{{sizes_.header, sspi::streamHeaderBuffer, record_.data()},
                          {static_cast<std::uint32_t>(size), sspi::dataBuffer, record_.data() + sizes_.header},
                          {sizes_.trailer, sspi::streamTrailerBuffer, record_.data() + sizes_.header + size},
                          {0, sspi::emptyBuffer, nullptr}};
    auto status = encryptUnlessMessagePending(record, parts, deadline);
    if (!status) return std::unexpected(status.error());
    if (*status != sspi::ok) return fail("tls: write: " + sspi_.describe(*status));
    std::size_t total = std::size_t{parts[0].size} + parts[1].size + parts[2].size;
    if (auto sent = sendAll({record_.data(), std::min(total, record_.size())}, deadline, true); !sent) {
      // A record cut off by the deadline or by close() leaves nothing that may follow it, the
      // closing alert included.
      if (sent.error().kind == ErrorKind::timedOut || closed_.load()) writeBroken_ = true;
      return sent;
    }
    heldBytes_ -= size;
  }
  if (heldBytes_ == 0) {
    dropHeld();
  } else {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(piece));
    held_.front() = held_.front().subspan(offset);
  }
  return {};
}

// Under writeMutex_: a closed stream, or one a write broke, takes nothing more and lets go of
// what it held.
Result<> SchannelStream::checkWritable() {
  if (!closed_.load() && !writeBroken_) return {};
  dropHeld();
  return std::unexpected(closed_.load() ? closedError() : timeoutError());
}

Result<> SchannelStream::writeMore(std::span<const std::uint8_t> data) {
  std::lock_guard lock(writeMutex_);
  if (auto writable = checkWritable(); !writable) return writable;
  held_.push_back(data);
  heldBytes_ += data.size();
  if (heldBytes_ < sizes_.maximumMessage) return {};
  // Whole records go now; the rest waits to share a record with what follows.
  auto sent = sendHeld(false);
  if (!sent) dropHeld();
  return sent;
}

Result<> SchannelStream::write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(writeMutex_);
  if (auto writable = checkWritable(); !writable) return writable;
  if (!data.empty()) {
    held_.push_back(data);
    heldBytes_ += data.size();
  }
  // What writeMore() held leads the first record; nothing stays held past a write.
  auto sent = sendHeld(true);
  dropHeld();
  return sent;
}

void SchannelStream::sendCloseNotify() {
  std::lock_guard record(recordMutex_);
  sspi::Buffer output{0, sspi::tokenBuffer, nullptr};
  {
    std::lock_guard lock(contextMutex_);
    // A context waiting for the rest of a message makes no alert; the alert is a courtesy.
    if (handshakePending_) return;
    if (sspi_.applyShutdown() != sspi::ok) return;
    sspi_.initialize({}, output);
  }
  (void)sendToken(output, Clock::now() + closeNotifyLimit, false);
}

void SchannelStream::close() {
  if (closed_.exchange(true)) return;
  socket_->wake();  // a blocked read or write fails at once
  {
    // Only when no write is under way: the alert must not land inside another record.
    std::unique_lock write(writeMutex_, std::try_to_lock);
    if (write.owns_lock()) {
      dropHeld();
      if (established_ && !writeBroken_) sendCloseNotify();
    }
  }
  {
    std::lock_guard record(recordMutex_);  // a writer between its check and its wait sees the close
  }
  messageTaken_.notify_all();
  socket_->shutdown();
}

}  // namespace hv::platform
