// The SChannel stream's logic over a scripted SSPI and an in-memory socket: the handshake, the
// messages a TLS 1.3 server sends after it (tickets, key updates), the end of the stream, the
// refusal of a renegotiation, and how writes are packed into records. The scripted SSPI answers
// with the statuses and buffer layouts SChannel documents, and flags every call made out of turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/schannel_credentials.hpp"
#include "platform/windows/schannel_stream.hpp"
#include "support/read_deadline.hpp"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;

constexpr sspi::Status contextExpiredError = static_cast<sspi::Status>(0x80090317u);  // SEC_E_CONTEXT_EXPIRED
constexpr sspi::Status illegalMessage = static_cast<sspi::Status>(0x80090326u);       // SEC_E_ILLEGAL_MESSAGE

constexpr std::uint8_t handshakeType = 22;
constexpr std::uint8_t applicationType = 23;
constexpr std::uint8_t alertType = 21;
constexpr std::size_t headerSize = 5;

// A record as the scripted SSPI frames it: a TLS record header, then a body whose first byte says
// what the record holds once "decrypted".
//   server to client: 'S' and 'F' the server's handshake flights (F the last), 'Z' a flight asking
//   for a client certificate, 'A' application
//   data (the rest of the body), 'T' a session ticket, 'K' a key update asking for ours, 'P' and
//   'Q' a ticket whose message spans two records, 'H' a TLS 1.2 renegotiation request, 'C' the
//   close-notify alert;
//   client to server: 'h', 'k', 'f' the client's handshake flights, 'u' its key update, 'R' a
//   renegotiation it must never start, 'c' its close-notify alert, and application records whose
//   last body byte names the key generation they were encrypted under.
std::string record(std::uint8_t type, char kind, std::string_view rest = {}) {
  std::size_t length = 1 + rest.size();
  std::string out{static_cast<char>(type), 3, 3, static_cast<char>(length >> 8), static_cast<char>(length & 0xff),
                  kind};
  out += rest;
  return out;
}

std::string app(std::string_view text) { return record(applicationType, 'A', text); }
std::string ticket() { return record(applicationType, 'T', std::string(220, 't')); }
std::string keyUpdate() { return record(applicationType, 'K', "1"); }
std::string ticketStart() { return record(applicationType, 'P', std::string(100, 'p')); }
std::string ticketRest() { return record(applicationType, 'Q', std::string(120, 'q')); }

// The length of the whole record at the front of `bytes`, or 0 while it is incomplete.
std::size_t completeRecord(std::string_view bytes) {
  if (bytes.size() < headerSize) return 0;
  std::size_t size = headerSize + (static_cast<std::uint8_t>(bytes[3]) << 8 | static_cast<std::uint8_t>(bytes[4]));
  return bytes.size() >= size ? size : 0;
}

// What the client sent, read as the server would.
struct ClientRecords {
  std::vector<std::string> handshake;  // the kinds of the client's handshake records, in order
  std::vector<std::string> data;       // application payloads, one per record
  int keyUpdates = 0;
  bool closeNotify = false;
  std::string fault;  // a record out of order: encrypted under keys the server no longer expects
};

ClientRecords parseClient(std::string_view bytes) {
  ClientRecords out;
  while (!bytes.empty()) {
    std::size_t size = completeRecord(bytes);
    if (size == 0) {
      out.fault = "a record cut off";
      break;
    }
    std::string_view body = bytes.substr(headerSize, size - headerSize);
    if (out.closeNotify) out.fault = "a record after the close-notify alert";
    if (bytes[0] == static_cast<char>(applicationType)) {
      char generation = body.back();
      if (generation != static_cast<char>('0' + out.keyUpdates) && out.fault.empty())
        out.fault = "a record under key generation " + std::string(1, generation) + " after " +
                    std::to_string(out.keyUpdates) + " key updates";
      out.data.emplace_back(body.substr(0, body.size() - 1));
    } else if (bytes[0] == static_cast<char>(alertType)) {
      out.closeNotify = true;
    } else if (body.front() == 'u') {
      ++out.keyUpdates;
    } else {
      out.handshake.emplace_back(1, body.front());
    }
    bytes.remove_prefix(size);
  }
  return out;
}

// SSPI as SChannel behaves for one client connection, with the server's side played by the
// records a test delivers. Calls made out of turn are recorded as faults.
class ScriptedSspi {
 public:
  std::uint32_t protocol = sspi::protocolTls13Client;
  bool protocolKnown = true;
  bool wineAlerts = false;  // the close-notify alert as Wine reports it: SEC_E_OK, no data
  std::uint32_t maximumMessage = 16384;
  std::chrono::microseconds initializeTakes{0};
  // How long DecryptMessage stays in the call after announcing a message after the handshake: the
  // moment a writer slips in, when the stream lets it.
  std::chrono::microseconds announceTakes{0};
  // InitializeSecurityContext finds every message incomplete, however much input it is given.
  std::atomic<bool> neverComplete{false};

  SspiCalls calls() {
    SspiCalls c;
    c.initialize = [this](std::span<sspi::Buffer> input, sspi::Buffer& output) { return initialize(input, output); };
    c.decrypt = [this](std::span<sspi::Buffer> message) { return decrypt(message); };
    c.encrypt = [this](std::span<sspi::Buffer> message) { return encrypt(message); };
    c.queryStreamSizes = [this](sspi::StreamSizes& sizes) {
      sizes = {static_cast<std::uint32_t>(headerSize), 1, maximumMessage, 4, 16};
      return sspi::ok;
    };
    c.queryProtocol = [this](std::uint32_t& p) {
      p = protocol;
      return protocolKnown ? sspi::ok : static_cast<sspi::Status>(0x80090302u);
    };
    c.applyShutdown = [this] {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
      return sspi::ok;
    };
    c.freeBuffer = [this](void* buffer) {
      std::lock_guard lock(mutex_);
      auto found = std::find_if(live_.begin(), live_.end(), [&](auto& b) { return b.get() == buffer; });
      if (found == live_.end()) {
        faults_.push_back("FreeContextBuffer on memory SSPI did not give");
        return;
      }
      live_.erase(found);
    };
    c.describe = [](sspi::Status status) {
      char text[32];
      std::snprintf(text, sizeof text, "status 0x%08x", static_cast<unsigned>(status));
      return std::string(text);
    };
    return c;
  }

  std::vector<std::string> faults() {
    std::lock_guard lock(mutex_);
    return faults_;
  }
  std::size_t liveBuffers() {
    std::lock_guard lock(mutex_);
    return live_.size();
  }
  // Messages after the handshake that InitializeSecurityContext has taken.
  int messagesTaken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  int decrypted(char kind) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(decryptedKinds_.begin(), decryptedKinds_.end(), kind));
  }

 private:
  // Counts calls under way, to catch two that must not overlap.
  struct Inside {
    std::atomic<int>& count;
    explicit Inside(std::atomic<int>& c) : count(c) { ++count; }
    ~Inside() { --count; }
  };

  void fault(std::string what) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(what));
  }

  // A token SSPI allocates (ISC_REQ_ALLOCATE_MEMORY); the caller must give it back.
  sspi::Buffer token(const std::string& bytes) {
    auto memory = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), memory.get());
    sspi::Buffer out{static_cast<std::uint32_t>(bytes.size()), sspi::tokenBuffer, memory.get()};
    live_.push_back(std::move(memory));
    return out;
  }

  static void markExtra(std::span<sspi::Buffer> input, std::string_view from, std::size_t taken) {
    if (from.size() > taken && input.size() > 1)
      input[1] = {static_cast<std::uint32_t>(from.size() - taken), sspi::extraBuffer,
                  const_cast<char*>(from.data() + taken)};
  }

  sspi::Status initialize(std::span<sspi::Buffer> input, sspi::Buffer& output) {
    Inside inside(inInitialize_);
    if (inEncrypt_ > 0 || inDecrypt_ > 0 || inInitialize_ > 1)
      fault("InitializeSecurityContext overlapped another call on the context");
    if (initializeTakes.count() > 0) std::this_thread::sleep_for(initializeTakes);
    std::lock_guard lock(mutex_);
    if (!haveContext_) {
      if (!input.empty()) faults_.push_back("the first InitializeSecurityContext had input");
      haveContext_ = true;
      output = token(record(handshakeType, 'h'));
      return sspi::continueNeeded;
    }
    if (alertMade_) faults_.push_back("InitializeSecurityContext after the closing alert was made");
    if (shutdown_) {
      alertMade_ = true;
      output = token(record(alertType, 'c'));
      return sspi::ok;
    }
    if (input.empty() || input[0].type != sspi::tokenBuffer || input[0].data == nullptr) {
      faults_.push_back("InitializeSecurityContext without an input token");
      return illegalMessage;
    }
    std::string_view bytes(static_cast<const char*>(input[0].data), input[0].size);
    if (neverComplete) return sspi::incompleteMessage;

    if (!complete_) {
      std::size_t size = completeRecord(bytes);
      if (size == 0) return sspi::incompleteMessage;
      markExtra(input, bytes, size);
      char kind = bytes[headerSize];
      if (kind == 'S') {
        output = token(record(handshakeType, 'k'));
        return sspi::continueNeeded;
      }
      if (kind == 'Z') return sspi::incompleteCredentials;  // no certificate was supplied to send
      if (kind == 'F') {
        complete_ = true;
        output = token(record(handshakeType, 'f'));
        return sspi::ok;
      }
      faults_.push_back(std::string("a handshake record of kind ") + kind);
      return illegalMessage;
    }

    // After the handshake: only the message DecryptMessage announced is taken; the records behind
    // it are left to DecryptMessage, marked as extra.
    char kind = pending_;
    pending_ = 0;
    ++taken_;
    switch (kind) {
      case 'T':
        markExtra(input, bytes, 0);
        return sspi::ok;
      case 'K':
        ++generation_;
        output = token(record(handshakeType, 'u'));
        markExtra(input, bytes, 0);
        return sspi::ok;
      case 'P': {
        std::size_t size = completeRecord(bytes);
        if (size == 0) {
          pending_ = 'P';
          --taken_;
          return sspi::incompleteMessage;
        }
        if (bytes[headerSize] != 'Q') faults_.push_back("a ticket's second record was not its rest");
        markExtra(input, bytes, size);
        return sspi::ok;
      }
      case 'H':
        faults_.push_back("a renegotiation was started");
        output = token(record(handshakeType, 'R'));
        return sspi::continueNeeded;
      default:
        faults_.push_back("InitializeSecurityContext after the handshake with no message waiting for it");
        return contextExpiredError;
    }
  }

  sspi::Status decrypt(std::span<sspi::Buffer> message) {
    Inside inside(inDecrypt_);
    if (inInitialize_ > 0 || inDecrypt_ > 1) fault("DecryptMessage overlapped a call it must not");
    std::unique_lock lock(mutex_);
    if (message.size() != 4 || message[0].type != sspi::dataBuffer || message[1].type != sspi::emptyBuffer ||
        message[2].type != sspi::emptyBuffer || message[3].type != sspi::emptyBuffer) {
      faults_.push_back("DecryptMessage without one data and three empty buffers");
      return illegalMessage;
    }
    if (pending_ != 0) {
      faults_.push_back("DecryptMessage before InitializeSecurityContext took the message after the handshake");
      return contextExpiredError;
    }
    char* base = static_cast<char*>(message[0].data);
    std::string_view bytes(base, message[0].size);
    std::size_t size = completeRecord(bytes);
    if (size == 0) return sspi::incompleteMessage;

    char kind = bytes[headerSize];
    decryptedKinds_.push_back(kind);
    std::uint32_t plain = 0;
    sspi::Status status = sspi::ok;
    switch (kind) {
      case 'A':
        plain = static_cast<std::uint32_t>(size - headerSize - 1);
        break;
      case 'T':
      case 'K':
      case 'P':
      case 'H':
        pending_ = kind;
        status = sspi::renegotiate;
        break;
      case 'C':
        status = wineAlerts ? sspi::ok : sspi::contextExpired;
        break;
      default:
        faults_.push_back(std::string("DecryptMessage on a record of kind ") + kind);
        return illegalMessage;
    }
    message[0] = {static_cast<std::uint32_t>(headerSize), sspi::streamHeaderBuffer, base};
    message[1] = {plain, sspi::dataBuffer, base + headerSize + 1};
    message[2] = {0, sspi::streamTrailerBuffer, base + size};
    if (bytes.size() > size)
      message[3] = {static_cast<std::uint32_t>(bytes.size() - size), sspi::extraBuffer, base + size};
    if (status == sspi::renegotiate && announceTakes.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(announceTakes);
    }
    return status;
  }

  sspi::Status encrypt(std::span<sspi::Buffer> message) {
    Inside inside(inEncrypt_);
    if (inInitialize_ > 0 || inEncrypt_ > 1) fault("EncryptMessage overlapped a call it must not");
    std::lock_guard lock(mutex_);
    // The server expects the answer to a key update before any record under the old keys that
    // follows it, and a ticket may change the state EncryptMessage works with.
    if (pending_ != 0)
      faults_.push_back("EncryptMessage while a message after the handshake waited for InitializeSecurityContext");
    if (message.size() != 4 || message[0].type != sspi::streamHeaderBuffer || message[0].size != headerSize ||
        message[1].type != sspi::dataBuffer || message[1].size > maximumMessage ||
        message[2].type != sspi::streamTrailerBuffer || message[2].size != 1) {
      faults_.push_back("EncryptMessage without header, data and trailer buffers of the stream sizes");
      return illegalMessage;
    }
    auto* header = static_cast<char*>(message[0].data);
    std::size_t length = message[1].size + 1;
    header[0] = static_cast<char>(applicationType);
    header[1] = header[2] = 3;
    header[3] = static_cast<char>(length >> 8);
    header[4] = static_cast<char>(length & 0xff);
    *static_cast<char*>(message[2].data) = static_cast<char>('0' + generation_);
    return sspi::ok;
  }

  std::mutex mutex_;
  std::vector<std::string> faults_;
  std::vector<std::unique_ptr<char[]>> live_;
  std::vector<char> decryptedKinds_;
  bool haveContext_ = false;
  bool complete_ = false;
  bool shutdown_ = false;
  bool alertMade_ = false;
  char pending_ = 0;  // a message after the handshake that InitializeSecurityContext must take
  int generation_ = 0;
  int taken_ = 0;
  std::atomic<int> inInitialize_{0};
  std::atomic<int> inDecrypt_{0};
  std::atomic<int> inEncrypt_{0};
};

// The server's end of the socket: each delivery is what one receive may return (or part of it).
class MemorySocket final : public StreamSocket {
 public:
  void deliver(std::string bytes) {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(bytes));
    changed_.notify_all();
  }
  void endInput() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  std::string sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // How many bytes the stream has taken from the socket.
  std::size_t received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // From now on a send takes part of its bytes and then waits, as over a peer that reads nothing.
  void stallSends() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  // Runs once, on the receiving thread, after the next receive that returns bytes.
  void afterNextReceive(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    afterReceive_ = std::move(action);
  }
  // Waits until a receive waits with nothing to take.
  bool waitForIdleReader(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0 && chunks_.empty(); });
  }

  Transfer receive(std::span<std::uint8_t> into, std::optional<Clock::time_point> deadline, bool closable) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    auto ready = [&] { return !chunks_.empty() || ended_ || (closable && woken_); };
    bool inTime = deadline ? changed_.wait_until(lock, *deadline, ready) : (changed_.wait(lock, ready), true);
    --waiting_;
    if (closable && woken_) return {Outcome::closed};
    if (!inTime) return {Outcome::timedOut};
    if (chunks_.empty()) return {Outcome::done, 0};
    std::string& chunk = chunks_.front();
    std::size_t n = std::min(into.size(), chunk.size());
    std::copy_n(chunk.data(), n, into.data());
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    received_ += n;
    if (std::function<void()> action = std::exchange(afterReceive_, nullptr)) {
      lock.unlock();
      action();
    }
    return {Outcome::done, n};
  }

  Transfer awaitInput(Clock::time_point deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    bool ready = changed_.wait_until(lock, stop, deadline, [&] { return !chunks_.empty() || ended_ || woken_; });
    --waiting_;
    if (woken_) return {Outcome::closed};
    return {ready ? Outcome::done : Outcome::timedOut};
  }

  Transfer send(std::span<const std::uint8_t> data, std::optional<Clock::time_point> deadline,
                bool closable) override {
    std::unique_lock lock(mutex_);
    if (closable && woken_) return {Outcome::closed};
    if (stalled_) {
      sent_.append(reinterpret_cast<const char*>(data.data()), (data.size() + 1) / 2);
      changed_.notify_all();
      auto woken = [&] { return closable && woken_; };
      if (deadline) {
        changed_.wait_until(lock, *deadline, woken);
      } else {
        changed_.wait(lock, woken);
      }
      return {woken() ? Outcome::closed : Outcome::timedOut};
    }
    sent_.append(reinterpret_cast<const char*>(data.data()), data.size());
    changed_.notify_all();
    return {Outcome::done, data.size()};
  }
  // Waits until some bytes beyond `size` were sent.
  bool waitForSentBeyond(std::size_t size, Clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sent_.size() > size; });
  }

  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }
  void shutdown() override {}

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::string> chunks_;
  std::string sent_;
  std::size_t received_ = 0;
  std::function<void()> afterReceive_;
  bool stalled_ = false;
  bool ended_ = false;
  bool woken_ = false;
  int waiting_ = 0;
};

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One client connection over the scripted SSPI and the in-memory socket.
struct Connection {
  ScriptedSspi sspi;
  MemorySocket* wire = nullptr;
  std::unique_ptr<SchannelStream> stream;

  Connection() {
    auto socket = std::make_unique<MemorySocket>();
    wire = socket.get();
    stream = std::make_unique<SchannelStream>(sspi.calls(), std::move(socket));
  }

  // Delivers the server's last flight (with `after` behind it in the same read) and shakes hands.
  void connect(const std::string& after = {}) {
    wire->deliver(record(handshakeType, 'F') + after);
    auto ready = stream->handshake(Clock::now() + 5s, [] { return Result<>{}; });
    ASSERT_TRUE(ready) << ready.error().message;
  }

  // Reads until `size` bytes came or a read fails.
  std::string readText(std::size_t size, Error* failure = nullptr) {
    std::string out;
    std::uint8_t buffer[64];
    while (out.size() < size) {
      auto got = stream->read(buffer);
      if (!got) {
        if (failure != nullptr) *failure = got.error();
        break;
      }
      out.append(reinterpret_cast<char*>(buffer), *got);
    }
    return out;
  }

  // Ends the stream and reports what SSPI saw done out of turn, and memory not given back.
  std::string finish() {
    stream.reset();
    std::string report;
    for (const std::string& fault : sspi.faults()) report += fault + "; ";
    if (sspi.liveBuffers() != 0) report += std::to_string(sspi.liveBuffers()) + " SSPI buffers not freed";
    return report;
  }
};

TEST(SchannelStream, HandshakeSendsEachFlightAndLeavesWhatFollowsToDecryption) {
  Connection c;
  std::string flight = record(handshakeType, 'S', "server hello");
  c.wire->deliver(flight.substr(0, 3));
  c.wire->deliver(flight.substr(3));
  c.wire->deliver(record(handshakeType, 'F') + ticket() + app("early"));
  auto ready = c.stream->handshake(Clock::now() + 5s, [] { return Result<>{}; });
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(c.readText(5), "early");
  EXPECT_EQ(parseClient(c.wire->sent()).handshake, (std::vector<std::string>{"h", "k", "f"}));
  EXPECT_EQ(c.finish(), "");
}

TEST(SchannelStream, HandshakeFailsWhenTheServerIsRefusedAndSendsNoAlert) {
  Connection c;
  c.wire->deliver(record(handshakeType, 'F'));
  auto ready = c.stream->handshake(Clock::now() + 5s, [] { return Result<>(fail("tls: certificate verify failed")); });
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message, "tls: certificate verify failed");
  c.stream->close();
  EXPECT_FALSE(parseClient(c.wire->sent()).closeNotify);
  EXPECT_EQ(c.finish(), "");
}

// The messages a TLS 1.3 server sends after the handshake, in the cuts a socket may deliver them:
// the application data around them arrives whole and in order, and any answer is sent.
TEST(SchannelStream, MessagesAfterTheHandshakeLoseAndReorderNothing) {
  struct Case {
    const char* what;
    std::string afterHandshake;  // in the same read as the server's last flight
    std::vector<std::string> reads;
    std::string expected;
    int keyUpdates = 0;
  };
  std::string t = ticket();
  const Case cases[] = {
      {"two tickets right behind the handshake, as an OpenSSL server sends them", ticket() + ticket(),
       {app("hello")}, "hello"},
      {"one ticket alone behind the handshake, as a Go server sends it", ticket(), {app("hello")}, "hello"},
      {"two tickets in a row in a later read", "", {ticket() + ticket(), app("hello")}, "hello"},
      {"a ticket between application data in one read", "", {app("ab") + ticket() + app("cd")}, "abcd"},
      {"a ticket split across three reads", "", {t.substr(0, 3), t.substr(3, 97), t.substr(100) + app("x")}, "x"},
      {"a ticket spanning two records, the second in a later read", "",
       {app("1") + ticketStart(), ticketRest() + app("2")}, "12"},
      {"a ticket spanning two records, the second cut across reads", "",
       {ticketStart() + ticketRest().substr(0, 4), ticketRest().substr(4) + app("z")}, "z"},
      {"a zero-length application record", "", {app(""), app("after")}, "after"},
      {"a key update between application data", "", {app("1") + keyUpdate() + app("2")}, "12", 1},
      {"tickets and two key updates at once", ticket(), {ticket() + keyUpdate() + keyUpdate() + app("end")}, "end", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Connection c;
    c.connect(k.afterHandshake);
    for (const std::string& chunk : k.reads) c.wire->deliver(chunk);
    Error failure;
    EXPECT_EQ(c.readText(k.expected.size(), &failure), k.expected) << failure.message;
    ASSERT_TRUE(c.stream->write(bytes("after")));
    ClientRecords sent = parseClient(c.wire->sent());
    EXPECT_EQ(sent.fault, "");
    EXPECT_EQ(sent.keyUpdates, k.keyUpdates);
    EXPECT_EQ(sent.data, std::vector<std::string>{"after"});
    c.wire->endInput();
    std::uint8_t one[1];
    auto last = c.stream->read(one);
    ASSERT_FALSE(last) << "nothing more was sent";
    EXPECT_EQ(last.error().kind, ErrorKind::endOfStream);
    EXPECT_EQ(c.finish(), "");
  }
}

// After a ticket with nothing behind it the server may say nothing until the client speaks (http,
// rdp, the WebSocket bridge): the reader then waits for the socket, and a write must not wait for it.
TEST(SchannelStream, AWriterNeverWaitsOnAReaderWaitingForDataAfterATicket) {
  Connection c;
  c.connect();
  c.wire->deliver(ticket());
  std::string answer;
  std::thread reader([&] { answer = c.readText(8); });
  bool parked = false;
  for (auto until = Clock::now() + 5s; !parked && Clock::now() < until;)
    parked = c.sspi.decrypted('T') == 1 && c.wire->waitForIdleReader(10ms);
  EXPECT_TRUE(parked) << "the reader never waited for more after the ticket";
  EXPECT_EQ(c.sspi.messagesTaken(), 1) << "the socket was read before InitializeSecurityContext took the ticket";

  auto written = std::async(std::launch::async, [&] { return c.stream->write(bytes("GET / HTTP/1.1")); });
  bool inTime = written.wait_for(2s) == std::future_status::ready;
  if (!inTime) c.stream->close();  // frees both threads: the test fails by its time limit, not a hang
  EXPECT_TRUE(inTime) << "the write waited for the reader, which waited for the server";
  EXPECT_TRUE(written.get());
  c.wire->deliver(app("HTTP/1.1"));
  reader.join();
  if (inTime) {
    EXPECT_EQ(answer, "HTTP/1.1");
  }
  EXPECT_EQ(parseClient(c.wire->sent()).data, std::vector<std::string>{"GET / HTTP/1.1"});
  EXPECT_EQ(c.finish(), "");
}

// A key update's answer switches the keys records are encrypted under: a writer busy meanwhile
// must put every record on the wire under the keys the server expects at that point, and encrypt
// nothing between the key update's decryption and its answer (widened here to milliseconds).
TEST(SchannelStream, KeyUpdateAnswerIsOrderedWithAWriterBusyMeanwhile) {
  Connection c;
  c.sspi.initializeTakes = 2ms;
  c.sspi.announceTakes = 3ms;
  c.connect();
  std::atomic<bool> readerDone{false};
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) expected.push_back("w" + std::to_string(i));
  std::thread writer([&] {
    for (const std::string& piece : expected) {
      ASSERT_TRUE(c.stream->write(bytes(piece)));
      if (!readerDone) std::this_thread::sleep_for(100us);
    }
  });
  std::string got;
  for (int i = 0; i < 3; ++i) {
    c.wire->deliver(app("r") + keyUpdate());
    got += c.readText(1);
  }
  c.wire->deliver(app("!"));
  got += c.readText(1);
  readerDone = true;
  writer.join();
  EXPECT_EQ(got, "rrr!");
  ClientRecords sent = parseClient(c.wire->sent());
  EXPECT_EQ(sent.fault, "");
  EXPECT_EQ(sent.keyUpdates, 3);
  EXPECT_EQ(sent.data, expected);
  EXPECT_EQ(c.finish(), "");
}

// A ticket whose message spans two records, the second late: from the first record's decryption
// until InitializeSecurityContext has the whole message, a write waits, and no longer than its
// deadline.
TEST(SchannelStream, AWriteWaitsForTheRestOfATicketSplitOverTwoRecords) {
  for (bool restArrives : {true, false}) {
    SCOPED_TRACE(restArrives ? "the rest arrives while the write waits" : "the rest arrives after the write's deadline");
    Connection c;
    c.connect();
    c.wire->deliver(ticketStart());
    std::string answer;
    std::thread reader([&] { answer = c.readText(1); });
    bool parked = false;
    for (auto until = Clock::now() + 5s; !parked && Clock::now() < until;)
      parked = c.sspi.decrypted('P') == 1 && c.wire->waitForIdleReader(10ms);
    EXPECT_TRUE(parked) << "the reader never waited for the ticket's second record";

    if (!restArrives) c.stream->setWriteDeadline(Clock::now() + 300ms);
    auto written = std::async(std::launch::async, [&] { return c.stream->write(bytes("between")); });
    EXPECT_EQ(written.wait_for(restArrives ? 200ms : 2s) == std::future_status::ready, !restArrives)
        << "the write did not wait for the ticket, or waited past its deadline";
    c.wire->deliver(ticketRest() + app("x"));
    bool inTime = written.wait_for(2s) == std::future_status::ready;
    if (!inTime) c.stream->close();  // frees both threads: the test fails by its time limit, not a hang
    ASSERT_TRUE(inTime) << "the write still waited once the ticket was taken";
    Result<> result = written.get();
    reader.join();
    EXPECT_EQ(answer, "x");
    if (restArrives) {
      EXPECT_TRUE(result);
      EXPECT_EQ(parseClient(c.wire->sent()).data, std::vector<std::string>{"between"});
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, ErrorKind::timedOut);
      EXPECT_FALSE(c.stream->write(bytes("later"))) << "a write that missed its deadline leaves the stream unwritable";
      EXPECT_TRUE(parseClient(c.wire->sent()).data.empty());
    }
    EXPECT_EQ(parseClient(c.wire->sent()).fault, "");
    EXPECT_EQ(c.finish(), "");
  }
}

// Input that InitializeSecurityContext never finds a whole message in is a fault of the server (or
// of SSPI), not a reason to buffer: past the bound the handshake, or the read, fails.
TEST(SchannelStream, InputForOneHandshakeMessageIsBounded) {
  constexpr std::size_t sent = 1024 * 1024;
  for (bool afterHandshake : {false, true}) {
    SCOPED_TRACE(afterHandshake ? "a message after the handshake" : "the server's flight");
    Connection c;
    Result<> outcome;
    if (afterHandshake) {
      c.connect();
      c.sspi.neverComplete = true;
      c.wire->deliver(ticket());
    } else {
      c.sspi.neverComplete = true;
    }
    for (std::size_t i = 0; i < sent / 4096; ++i) c.wire->deliver(std::string(4096, 'x'));
    c.wire->endInput();
    if (afterHandshake) {
      Error failure;
      c.readText(1, &failure);
      outcome = std::unexpected(failure);
    } else {
      outcome = c.stream->handshake(Clock::now() + 5s, [] { return Result<>{}; });
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::other) << outcome.error().message;
    EXPECT_NE(outcome.error().message.find("larger than"), std::string::npos) << outcome.error().message;
    EXPECT_LT(c.wire->received(), sent / 2) << "the stream kept reading what no message could use";
    EXPECT_EQ(c.finish(), "");
  }
}

// No certificate is ever presented: a server that asks for one gets no answer from this client.
TEST(SchannelStream, AServerAskingForAClientCertificateFailsTheHandshake) {
  Connection c;
  c.wire->deliver(record(handshakeType, 'Z'));
  auto started = Clock::now();
  auto ready = c.stream->handshake(started + 3s, [] { return Result<>{}; });
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message, "tls: handshake: the server asked for a client certificate, which is not supported");
  EXPECT_LT(Clock::now() - started, 2s) << "the handshake waited for its deadline";
  EXPECT_EQ(parseClient(c.wire->sent()).handshake, std::vector<std::string>{"h"});
  EXPECT_EQ(c.finish(), "");
}

TEST(SchannelStream, EndOfStream) {
  struct Case {
    const char* what;
    bool wine;
    std::vector<std::string> reads;
    bool tcpClose;
    std::string expected;
    ErrorKind end;
  };
  const Case cases[] = {
      {"close-notify reported as SEC_I_CONTEXT_EXPIRED", false, {app("last") + record(applicationType, 'C')}, false,
       "last", ErrorKind::endOfStream},
      {"close-notify as Wine reports it: an empty alert record, SEC_E_OK", true,
       {app("last") + record(alertType, 'C')}, false, "last", ErrorKind::endOfStream},
      {"an empty application record is no end, under Wine either", true, {app(""), app("more")}, true, "more",
       ErrorKind::endOfStream},
      {"the server's TCP close between records", false, {app("last")}, true, "last", ErrorKind::endOfStream},
      {"the server's TCP close inside a record", false, {app("last") + app("cut").substr(0, 6)}, true, "last",
       ErrorKind::unexpectedEnd},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Connection c;
    c.sspi.wineAlerts = k.wine;
    if (k.wine) c.sspi.protocol = sspi::protocolTls12Client;
    c.connect();
    for (const std::string& chunk : k.reads) c.wire->deliver(chunk);
    if (k.tcpClose) c.wire->endInput();
    Error failure;
    EXPECT_EQ(c.readText(k.expected.size() + 1, &failure), k.expected);
    EXPECT_EQ(failure.kind, k.end) << failure.message;
    std::uint8_t one[1];
    auto again = c.stream->read(one);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, k.end);
    EXPECT_EQ(c.finish(), "");
  }
}

// A connection that waits unused is watched for the server's end: what the server sends after the
// handshake is taken in (tickets, a key update, which is answered), up to its first bytes for the
// reader, which stay for the next read with whatever follows them.
TEST(SchannelStream, WaitForEndTakesInWhatComesAndLeavesTheBytesForTheReader) {
  enum class Then { nothing, end, endAfterTheBytes };
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    bool tcpClose;
    Then then;
    std::string forTheReader;
    int keyUpdates = 0;
  };
  const Case cases[] = {
      {"two tickets", {ticket() + ticket()}, false, Then::nothing, ""},
      {"a ticket spanning two records", {ticketStart(), ticketRest()}, false, Then::nothing, ""},
      {"a key update", {keyUpdate()}, false, Then::nothing, "", 1},
      {"tickets, then the closing alert", {ticket(), record(applicationType, 'C')}, false, Then::end, ""},
      {"a ticket, then the server's TCP close", {ticket()}, true, Then::end, ""},
      {"a ticket and bytes", {ticket() + app("early")}, false, Then::nothing, "early"},
      {"bytes, then the closing alert", {app("early") + record(applicationType, 'C')}, false, Then::endAfterTheBytes,
       "early"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Connection c;
    c.connect();
    for (const std::string& chunk : k.reads) c.wire->deliver(chunk);
    if (k.tcpClose) c.wire->endInput();
    bool ends = k.then == Then::end;
    EXPECT_EQ(c.stream->waitForEnd(Clock::now() + (ends ? 5s : 200ms), {}), ends);
    ClientRecords sent = parseClient(c.wire->sent());
    EXPECT_EQ(sent.keyUpdates, k.keyUpdates);
    EXPECT_EQ(sent.fault, "");
    if (k.then == Then::nothing) {
      // Nothing was held back from the reader, nor taken past its bytes.
      c.wire->deliver(app("next"));
      EXPECT_EQ(c.readText(k.forTheReader.size() + 4), k.forTheReader + "next");
      ASSERT_TRUE(c.stream->write(bytes("after")));
      EXPECT_EQ(parseClient(c.wire->sent()).fault, "");
    } else {
      Error failure;
      EXPECT_EQ(c.readText(k.forTheReader.size() + 1, &failure), k.forTheReader);
      EXPECT_EQ(failure.kind, ErrorKind::endOfStream) << failure.message;
    }
    EXPECT_EQ(c.finish(), "");
  }
}

TEST(SchannelStream, WaitForEndGivesWayToAStop) {
  Connection c;
  c.connect();
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return c.stream->waitForEnd(Clock::time_point::max(), stop.get_token()); });
  ASSERT_TRUE(c.wire->waitForIdleReader(5s));
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  c.wire->deliver(app("x"));
  EXPECT_EQ(c.readText(1), "x");
  EXPECT_EQ(c.finish(), "");
}

// Only a TLS 1.3 connection has messages after the handshake; on any other (or one whose protocol
// is unknown) SEC_I_RENEGOTIATE is the server asking to renegotiate, which fails the connection.
TEST(SchannelStream, RenegotiationIsRefused) {
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "TLS 1.2" : "protocol unknown");
    Connection c;
    c.sspi.protocol = sspi::protocolTls12Client;
    c.sspi.protocolKnown = known;
    c.connect();
    c.wire->deliver(app("before") + record(handshakeType, 'H'));
    Error failure;
    EXPECT_EQ(c.readText(7, &failure), "before");
    EXPECT_EQ(failure.message, "tls: read: the server asked to renegotiate the connection, which is not supported");
    std::uint8_t one[1];
    auto again = c.stream->read(one);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, failure.message);
    EXPECT_TRUE(parseClient(c.wire->sent()).handshake == std::vector<std::string>({"h", "f"}))
        << "the client answered the request";
    EXPECT_EQ(c.finish(), "");
  }
}

// Once the stream is closed, SEC_I_RENEGOTIATE from a record read meanwhile is no request of the
// server's: the read reports the close, and nothing is handed to the context that made the alert.
TEST(SchannelStream, ARecordReadAfterOurCloseIsNoRenegotiationRequest) {
  for (bool tls13 : {false, true}) {
    SCOPED_TRACE(tls13 ? "TLS 1.3, a ticket" : "TLS 1.2, a renegotiation request");
    Connection c;
    if (!tls13) c.sspi.protocol = sspi::protocolTls12Client;
    c.connect();
    c.wire->afterNextReceive([&] { c.stream->close(); });
    c.wire->deliver(tls13 ? ticket() : record(handshakeType, 'H'));
    std::uint8_t one[1];
    auto got = c.stream->read(one);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, closedError().message);
    ClientRecords sent = parseClient(c.wire->sent());
    EXPECT_TRUE(sent.closeNotify);
    EXPECT_EQ(sent.handshake, (std::vector<std::string>{"h", "f"}));
    EXPECT_EQ(c.finish(), "");
  }
}

// close() cuts off a write that waits for a peer reading nothing: the closing alert must not follow
// the part of a record that left, nor wait for that peer.
TEST(SchannelStream, CloseSendsNoAlertBehindARecordItCutOff) {
  Connection c;
  c.connect();
  std::size_t before = c.wire->sent().size();
  c.wire->stallSends();
  auto written = std::async(std::launch::async, [&] { return c.stream->write(bytes(std::string(1000, 'w'))); });
  ASSERT_TRUE(c.wire->waitForSentBeyond(before, 5s));
  std::size_t cut = c.wire->sent().size();
  auto started = Clock::now();
  c.stream->close();
  EXPECT_LT(Clock::now() - started, 1s) << "close waited to send the alert";
  EXPECT_FALSE(written.get());
  EXPECT_EQ(c.wire->sent().size(), cut) << "something followed the record cut off";
  EXPECT_EQ(c.finish(), "");
}

// Pieces from writeMore() wait for the next write and share its records, filled to the largest
// payload (16 bytes here); whole records leave at once, and nothing is held past a write.
TEST(SchannelStream, WriteMorePiecesShareRecords) {
  struct Case {
    const char* what;
    std::vector<std::string> more;
    std::string write;
    std::vector<std::string> records;
  };
  std::string forty(40, 'x');
  const Case cases[] = {
      {"a frame's header and payload", {"hdr"}, "payload", {"hdrpayload"}},
      {"several pieces and a write", {"a", "bc", "def"}, "g", {"abcdefg"}},
      {"pieces filling more than a record", {"0123456789", "abcdefghij"}, "XY", {"0123456789abcdef", "ghijXY"}},
      {"a piece filling a record exactly", {"0123456789abcdef"}, "z", {"0123456789abcdef", "z"}},
      {"a write longer than a record", {"h"}, forty, {"h" + forty.substr(0, 15), forty.substr(15, 16), forty.substr(31)}},
      {"an empty write after pieces", {"ab", ""}, "", {"ab"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Connection c;
    c.sspi.maximumMessage = 16;
    c.connect();
    for (const std::string& piece : k.more) ASSERT_TRUE(c.stream->writeMore(bytes(piece)));
    ASSERT_TRUE(c.stream->write(bytes(k.write)));
    ClientRecords sent = parseClient(c.wire->sent());
    EXPECT_EQ(sent.data, k.records);
    EXPECT_EQ(c.finish(), "");
  }
}

TEST(SchannelStream, HeldPiecesNeverLeaveAfterClose) {
  Connection c;
  c.connect();
  ASSERT_TRUE(c.stream->write(bytes("sent")));
  ASSERT_TRUE(c.stream->writeMore(bytes("held")));
  c.stream->close();
  EXPECT_FALSE(c.stream->write(bytes("x")));
  ClientRecords sent = parseClient(c.wire->sent());
  EXPECT_EQ(sent.data, std::vector<std::string>{"sent"});
  EXPECT_TRUE(sent.closeNotify) << "close sends the alert when no write is under way";
  EXPECT_EQ(sent.fault, "");
  EXPECT_EQ(c.finish(), "");
}

// A server that never finishes its side fails the handshake at its deadline, with its own text.
TEST(SchannelStream, HandshakeGivesUpAtItsDeadline) {
  Connection c;
  auto started = Clock::now();
  auto ready = c.stream->handshake(started + 200ms, [] { return Result<>{}; });
  auto waited = Clock::now() - started;
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message, "tls: handshake timed out");
  EXPECT_EQ(ready.error().kind, ErrorKind::timedOut);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(c.finish(), "");
}

TEST(SchannelStream, ReadDeadline) {
  struct Case {
    const char* what;
    Clock::duration serverSpeaksAfter;
    Clock::duration deadline;  // from the read's start
    bool clearedBeforeTheRead;
    bool timesOut;
  };
  const Case cases[] = {
      {"data before the deadline", 50ms, 5s, false, false},
      {"nothing before the deadline", 1s, 200ms, false, true},
      {"a cleared deadline waits for the data", 400ms, 100ms, true, false},
      {"data that has arrived is read past the deadline", 0ms, -1s, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Connection c;
    c.connect();
    std::thread server;
    if (k.serverSpeaksAfter == 0ms) {
      c.wire->deliver(app("data"));
    } else {
      server = std::thread([&] {
        std::this_thread::sleep_for(k.serverSpeaksAfter);
        c.wire->deliver(app("data"));
      });
    }
    std::uint8_t buffer[16];
    auto got = test::readUnderDeadline(*c.stream, buffer, k.deadline, k.clearedBeforeTheRead, k.timesOut);
    if (server.joinable()) server.join();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *got), "data");
    EXPECT_EQ(c.finish(), "");
  }
}

// What was under way when a read's deadline passed (part of a record, a ticket whose second record
// is late) is kept for the next read: the data arrives whole, and the stream stays writable.
TEST(SchannelStream, AReadThatTimesOutLosesNothing) {
  struct Case {
    const char* what;
    std::string before;  // arrives before the read that times out
    std::string after;   // arrives once it has
    std::string expected;
  };
  std::string cut = app("abc");
  const Case cases[] = {
      {"nothing", "", app("late"), "late"},
      {"part of a record's header", cut.substr(0, 3), cut.substr(3), "abc"},
      {"part of a record's body", cut.substr(0, 7), cut.substr(7), "abc"},
      {"a ticket without its second record", ticketStart(), ticketRest() + app("x"), "x"},
      {"a ticket cut inside its second record", ticketStart() + ticketRest().substr(0, 9),
       ticketRest().substr(9) + app("y"), "y"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Connection c;
    c.connect();
    if (!k.before.empty()) c.wire->deliver(k.before);
    c.stream->setReadDeadline(Clock::now() + 200ms);
    std::uint8_t one[1];
    auto got = c.stream->read(one);
    ASSERT_FALSE(got) << "read a byte before anything whole arrived";
    EXPECT_EQ(got.error().kind, ErrorKind::timedOut) << got.error().message;

    c.stream->clearDeadlines();
    c.wire->deliver(k.after);
    Error failure;
    EXPECT_EQ(c.readText(k.expected.size(), &failure), k.expected) << failure.message;
    ASSERT_TRUE(c.stream->write(bytes("after")));
    ClientRecords sent = parseClient(c.wire->sent());
    EXPECT_EQ(sent.fault, "");
    EXPECT_EQ(sent.data, std::vector<std::string>{"after"});
    EXPECT_EQ(c.finish(), "");
  }
}

// A write waiting for the rest of a ticket is not let go by the reader giving up on that rest at
// its deadline: the ticket is late, not lost, and the write goes out once it is taken.
TEST(SchannelStream, AWriteWaitingForATicketOutlastsAReadDeadline) {
  Connection c;
  c.connect();
  c.wire->deliver(ticketStart());
  c.stream->setReadDeadline(Clock::now() + 500ms);
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t one[1];
    return c.stream->read(one);
  });
  bool parked = false;
  for (auto until = Clock::now() + 5s; !parked && Clock::now() < until;)
    parked = c.sspi.decrypted('P') == 1 && c.wire->waitForIdleReader(10ms);
  EXPECT_TRUE(parked) << "the reader never waited for the ticket's second record";
  auto written = std::async(std::launch::async, [&] { return c.stream->write(bytes("between")); });

  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto read = reading.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::timedOut) << read.error().message;
  EXPECT_EQ(written.wait_for(200ms), std::future_status::timeout) << "the read's deadline ended the write's wait";

  c.stream->clearDeadlines();
  c.wire->deliver(ticketRest() + app("x"));
  EXPECT_EQ(c.readText(1), "x");
  bool inTime = written.wait_for(2s) == std::future_status::ready;
  if (!inTime) c.stream->close();  // frees the writer: the test fails by its time limit, not a hang
  ASSERT_TRUE(inTime) << "the write still waited once the ticket was taken";
  auto result = written.get();
  EXPECT_TRUE(result) << result.error().message;
  ClientRecords sent = parseClient(c.wire->sent());
  EXPECT_EQ(sent.fault, "");
  EXPECT_EQ(sent.data, std::vector<std::string>{"between"});
  EXPECT_EQ(c.finish(), "");
}

// TLS 1.3 only where SChannel speaks it; the older credentials only where the newer are unknown.
TEST(SchannelCredentials, FollowTheWindowsBuild) {
  struct Case {
    std::uint32_t build;
    bool offerTls13;
    bool mayFallBack;
  };
  const Case cases[] = {
      {0, false, true},       // unknown
      {14393, false, true},   // Windows 10 1607, Server 2016
      {17134, false, true},   // Windows 10 1803
      {17763, false, false},  // Windows 10 1809, Server 2019
      {19045, false, false},  // Windows 10 22H2
      {20347, false, false},
      {20348, true, false},   // Server 2022
      {22631, true, false},   // Windows 11 23H2
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.build);
    schannel::CredentialRule rule = schannel::credentialRule(k.build);
    EXPECT_EQ(rule.offerTls13, k.offerTls13);
    EXPECT_EQ(rule.mayFallBack, k.mayFallBack);
  }
}

}  // namespace
}  // namespace hv::platform
