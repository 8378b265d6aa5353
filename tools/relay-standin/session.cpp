#include "session.hpp"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "event_log.hpp"

namespace standin {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view querySuffix = " get_protocol";
constexpr auto closeNotifyLimit = std::chrono::seconds(5);

std::string peerName(const tcp::socket& socket) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  auto address = peer.address().to_string();
  if (peer.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(peer.port());
}

}  // namespace

Session::Session(tcp::socket socket, asio::ssl::context& tls, const EndpointConfig& endpoint,
                 const Options& options, Services& services)
    : endpoint_(endpoint),
      options_(options),
      services_(services),
      tls_(std::move(socket), tls),
      target_(tls_.get_executor()),
      resolver_(tls_.get_executor()),
      timer_(tls_.get_executor()) {}

Session::~Session() {
  if (tunnel_) event(endpoint_.name, "tunnel-end", "to-target=" + std::to_string(toTarget_),
                     "from-target=" + std::to_string(fromTarget_));
}

void Session::start() {
  event(endpoint_.name, "accept", "peer=" + peerName(tls_.next_layer()));
  // Every small write goes out at once, as from the relay: with Nagle's algorithm an answer behind
  // the session tickets would wait for the program's delayed acknowledgement, 40 ms.
  error_code ignored;
  tls_.next_layer().set_option(tcp::no_delay(true), ignored);
  if (endpoint_.faults.hangUp) {
    event(endpoint_.name, "hang-up");
    return closeAll();
  }
  if (endpoint_.faults.stallTls) {
    event(endpoint_.name, "stall");
    fromProgram_.resize(4096);
    return stall();
  }
  tls_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
    auto& name = self->endpoint_.name;
    if (ec) {
      event(name, "tls-fail", "reason=" + ec.message());
      return self->closeAll();
    }
    SSL* ssl = self->tls_.native_handle();
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    event(name, "tls-ok", std::string("sni=") + (sni ? sni : "-"),
          std::string("version=") + SSL_get_version(ssl));
    self->readFirstFrame();
  });
}

// Swallows the client's hello and answers nothing, until the client gives up.
void Session::stall() {
  tls_.next_layer().async_read_some(asio::buffer(fromProgram_), [self = shared_from_this()](error_code ec, std::size_t) {
    if (!ec) return self->stall();
    self->closeAll();
  });
}

void Session::readFirstFrame() {
  if (endpoint_.faults.idleClose.count() > 0) {
    timer_.expires_after(endpoint_.faults.idleClose);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->firstFrameStarted_ || self->closed_) return;
      event(self->endpoint_.name, "idle-close");
      self->closeAll();
    });
  }
  asio::async_read(tls_, asio::buffer(firstHeader_), [self = shared_from_this()](error_code ec, std::size_t) {
    self->firstFrameStarted_ = true;
    self->timer_.cancel();
    if (ec) {
      self->noteProgramEnd(ec);
      return self->closeAll();
    }
    self->firstPayload_.resize(std::size_t{self->firstHeader_[1]} << 8 | self->firstHeader_[2]);
    asio::async_read(self->tls_, asio::buffer(self->firstPayload_), [self](error_code ec, std::size_t) {
      if (ec) {
        self->noteProgramEnd(ec);
        return self->closeAll();
      }
      self->onFirstFrame();
    });
  });
}

void Session::onFirstFrame() {
  std::string payload(firstPayload_.begin(), firstPayload_.end());
  if (firstHeader_[0] != 0) event(endpoint_.name, "odd-frame", "type=" + std::to_string(firstHeader_[0]),
                                  "bytes=" + std::to_string(payload.size()));
  if (payload.ends_with(querySuffix)) return answerQuery(payload.substr(0, payload.size() - querySuffix.size()));
  openTunnel(payload);
}

void Session::answerQuery(const std::string& token) {
  const Faults& faults = endpoint_.faults;
  auto grant = options_.tokens.find(token);
  std::string shown = "token=" + printable(token);
  if (grant == options_.tokens.end()) {
    event(endpoint_.name, "query", shown, "unknown");
    return closeTls();
  }
  if (faults.closeQuery) {
    event(endpoint_.name, "query", shown, "no-answer");
    return closeTls();
  }
  auto frame = std::make_shared<std::vector<std::uint8_t>>(encodeFrame(faults.answerType, grant->second.protocol));
  bool cut = faults.answerHeaderBytes && *faults.answerHeaderBytes < frame->size();
  if (cut) frame->resize(*faults.answerHeaderBytes);
  auto answer = [self = shared_from_this(), frame, cut, shown, protocol = grant->second.protocol] {
    std::string what = "answer=" + printable(protocol);
    if (cut) what += " cut-after=" + std::to_string(frame->size());
    event(self->endpoint_.name, "query", shown, what);
    self->send({asio::buffer(*frame), frame, [self, cut] {
                  if (cut) return self->closeTls();
                  self->awaitProgramEnd();
                }});
  };
  if (faults.answerDelay.count() <= 0) return answer();
  timer_.expires_after(faults.answerDelay);
  timer_.async_wait([answer](error_code ec) {
    if (!ec) answer();
  });
}

// After the answer the program should close with a close-notify; anything else it sends is noted.
void Session::awaitProgramEnd() {
  fromProgram_.resize(4096);
  tls_.async_read_some(asio::buffer(fromProgram_), [self = shared_from_this()](error_code ec, std::size_t n) {
    if (!ec) {
      event(self->endpoint_.name, "after-answer", "bytes=" + std::to_string(n));
      return self->awaitProgramEnd();
    }
    self->noteProgramEnd(ec);
    self->closeAll();
  });
}

void Session::openTunnel(const std::string& token) {
  auto grant = options_.tokens.find(token);
  std::string shown = "token=" + printable(token);
  if (grant == options_.tokens.end()) {
    event(endpoint_.name, "tunnel", shown, "unknown");
    return closeTls();
  }
  targetName_ = grant->second.target;
  std::string host = "127.0.0.1";
  std::string port;
  if (auto builtIn = services_.port(targetName_)) {
    port = std::to_string(*builtIn);
  } else {
    auto colon = targetName_.rfind(':');
    host = targetName_.substr(0, colon == std::string::npos ? 0 : colon);
    port = colon == std::string::npos ? targetName_ : targetName_.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  }
  event(endpoint_.name, "tunnel", shown, "target=" + targetName_);
  resolver_.async_resolve(host, port, [self = shared_from_this()](error_code ec, tcp::resolver::results_type found) {
    auto failed = [self](const error_code& ec) {
      event(self->endpoint_.name, "target-fail", "target=" + self->targetName_, "reason=" + ec.message());
      self->closeTls();
    };
    if (ec) return failed(ec);
    asio::async_connect(self->target_, found, [self, failed](error_code ec, const tcp::endpoint&) {
      if (ec) return failed(ec);
      self->onTargetConnected();
    });
  });
}

void Session::onTargetConnected() {
  tunnel_ = true;
  error_code ignored;
  target_.set_option(tcp::no_delay(true), ignored);
  const auto& injections = endpoint_.faults.injections;
  injected_.assign(injections.size(), false);
  for (std::size_t i = 0; i < injections.size(); ++i) {
    if (injections[i].trigger != Injection::Trigger::afterMs) continue;
    auto& timer = injectTimers_.emplace_back(std::make_unique<asio::steady_timer>(tls_.get_executor()));
    timer->expires_after(std::chrono::milliseconds(injections[i].amount));
    timer->async_wait([self = shared_from_this(), i](error_code ec) {
      if (!ec && !self->closeQueued_ && !self->closed_) self->inject(i);
    });
  }
  injectDue();
  if (endpoint_.faults.resetAfter == 0u) return reset();

  std::size_t framesPerRead = std::clamp<std::size_t>(65536 / options_.framePayload, 1, 64);
  toProgram_.resize(framesPerRead * (headerSize + options_.framePayload));
  fromProgram_.resize(256 * 1024);
  pumpFromProgram();
  pumpToProgram();
}

// Program to target: data frames' payloads go out as one gathered write. Reads go on into the
// same buffer while more of the program's records are already at hand, so a burst of frames costs
// one write to the target instead of one per record.
void Session::pumpFromProgram() {
  if (filled_ == 0) pieces_.clear();
  readingProgram_ = true;
  auto room = asio::buffer(fromProgram_.data() + filled_, fromProgram_.size() - filled_);
  tls_.async_read_some(room, [self = shared_from_this()](error_code ec, std::size_t n) {
    self->readingProgram_ = false;
    if (self->closed_) return;
    if (ec) {
      // What was read before the end still reaches the target first.
      if (asio::buffer_size(self->pieces_) == 0) return self->onProgramReadEnd(ec);
      return self->writeToTarget([self, ec] { self->onProgramReadEnd(ec); });
    }
    if (self->stopping_) return self->shutdownWhenIdle();
    self->decoder_.feed(
        std::span<const std::uint8_t>(self->fromProgram_.data() + self->filled_, n),
        [&](std::uint8_t type, std::span<const std::uint8_t> bytes) {
          if (type == 0) self->pieces_.push_back(asio::buffer(bytes.data(), bytes.size()));
        },
        [&](std::uint8_t type, std::size_t length) {
          if (type != 0 || length == 0)
            event(self->endpoint_.name, "odd-frame", "type=" + std::to_string(type), "bytes=" + std::to_string(length));
        });
    self->filled_ += n;
    if (self->moreFromProgramAtHand()) return self->pumpFromProgram();
    if (asio::buffer_size(self->pieces_) == 0) {
      self->filled_ = 0;
      return self->pumpFromProgram();
    }
    self->writeToTarget([self] {
      self->injectDue();
      self->pumpFromProgram();
    });
  });
}

// True when another read would complete at once and still fits: a whole record's room is left and
// the TLS layer or the socket holds bytes.
bool Session::moreFromProgramAtHand() {
  constexpr std::size_t recordRoom = 17 * 1024;
  if (fromProgram_.size() - filled_ < recordRoom) return false;
  error_code ec;
  return SSL_pending(tls_.native_handle()) > 0 || tls_.next_layer().available(ec) > 0;
}

void Session::writeToTarget(std::function<void()> then) {
  writingTarget_ = true;
  asio::async_write(target_, pieces_, [self = shared_from_this(), then = std::move(then)](error_code ec, std::size_t written) {
    self->writingTarget_ = false;
    self->toTarget_ += written;
    self->filled_ = 0;
    if (self->closed_) return;
    if (self->stopping_) return self->shutdownWhenIdle();
    if (ec) {
      event(self->endpoint_.name, "target-fail", "target=" + self->targetName_, "reason=" + ec.message());
      return self->closeTls();
    }
    then();
  });
}

void Session::onProgramReadEnd(const error_code& ec) {
  if (ec != asio::error::operation_aborted) {
    // The program is done sending: the target hears its end once every byte has reached it,
    // and every byte has, since the write of what came before is complete.
    noteProgramEnd(ec);
    programEnded_ = true;
    error_code ignored;
    target_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // Once the relay is closing, what the program still sends has nowhere to go.
  if (stopping_) shutdownWhenIdle();
}

// Target to program: one scattered read fills the payloads of several frames, leaving a gap for
// each header, so the frames go out back to back in one write.
void Session::pumpToProgram() {
  const Faults& faults = endpoint_.faults;
  const std::size_t payload = options_.framePayload;
  const std::size_t frames = toProgram_.size() / (headerSize + payload);
  // Stop short of a byte count where a frame is to be injected or the connection reset.
  std::uint64_t room = frames * payload;
  for (std::size_t i = 0; i < injected_.size(); ++i) {
    const Injection& injection = faults.injections[i];
    if (!injected_[i] && injection.trigger == Injection::Trigger::afterBytesToProgram)
      room = std::min(room, injection.amount - fromTarget_);
  }
  if (faults.resetAfter) room = std::min(room, *faults.resetAfter - fromTarget_);

  std::vector<asio::mutable_buffer> gaps;
  for (std::size_t i = 0; i < frames && room > 0; ++i) {
    std::size_t size = std::min<std::uint64_t>(payload, room);
    gaps.push_back(asio::buffer(toProgram_.data() + i * (headerSize + payload) + headerSize, size));
    room -= size;
  }
  target_.async_read_some(gaps, [self = shared_from_this(), payload](error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) {
      // The target is done: the relay ends the tunnel once every byte has reached the program.
      if (ec != asio::error::eof)
        event(self->endpoint_.name, "target-fail", "target=" + self->targetName_, "reason=" + ec.message());
      return self->closeTls();
    }
    std::size_t laidOut = 0;
    for (std::size_t left = n; left > 0;) {
      std::size_t size = std::min(payload, left);
      putHeader(self->toProgram_.data() + laidOut, 0, size);
      laidOut += headerSize + size;
      left -= size;
    }
    self->fromTarget_ += n;
    self->send({asio::buffer(self->toProgram_.data(), laidOut), nullptr, [self] {
                  if (self->endpoint_.faults.resetAfter && self->fromTarget_ >= *self->endpoint_.faults.resetAfter)
                    return self->reset();
                  self->pumpToProgram();
                }});
    self->injectDue();
  });
}

void Session::injectDue() {
  const auto& injections = endpoint_.faults.injections;
  for (std::size_t i = 0; i < injections.size(); ++i) {
    if (injected_[i]) continue;
    const Injection& injection = injections[i];
    if ((injection.trigger == Injection::Trigger::afterBytesToProgram && fromTarget_ >= injection.amount) ||
        (injection.trigger == Injection::Trigger::afterBytesFromProgram && toTarget_ >= injection.amount)) {
      inject(i);
    }
  }
}

void Session::inject(std::size_t index) {
  const Injection& injection = endpoint_.faults.injections[index];
  injected_[index] = true;
  auto one = encodeFrame(injection.type, injection.payload);
  auto frames = std::make_shared<std::vector<std::uint8_t>>();
  frames->reserve(one.size() * injection.count);
  for (std::size_t i = 0; i < injection.count; ++i) frames->insert(frames->end(), one.begin(), one.end());
  event(endpoint_.name, "inject", "type=" + std::to_string(injection.type),
        "bytes=" + std::to_string(injection.payload.size()), "count=" + std::to_string(injection.count));
  send({asio::buffer(*frames), frames, nullptr});
}

void Session::send(Outgoing outgoing) {
  // Nothing may follow the relay's own close.
  if (closed_ || closeQueued_) return;
  outbox_.push_back(std::move(outgoing));
  if (outbox_.size() == 1) writeNext();
}

void Session::writeNext() {
  auto written = [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (ec) {
      event(self->endpoint_.name, "write-fail", "reason=" + ec.message());
      return self->closeAll();
    }
    Outgoing done = std::move(self->outbox_.front());
    self->outbox_.pop_front();
    if (!self->outbox_.empty()) self->writeNext();
    if (done.then) done.then();
  };
  // A marker without bytes (the relay's own close) only waits for what is queued before it.
  if (outbox_.front().bytes.size() == 0) return asio::post(tls_.get_executor(), [written] { written({}, 0); });
  asio::async_write(tls_, outbox_.front().bytes, written);
}

// How the program ended its side: with TLS close-notify, by dropping TCP, or by an error.
void Session::noteProgramEnd(const error_code& ec) {
  if (ec == asio::error::operation_aborted) return;
  if (ec == asio::error::eof) {
    event(endpoint_.name, "close-notify");
  } else if (ec == asio::ssl::error::stream_truncated) {
    event(endpoint_.name, "truncated");
  } else {
    event(endpoint_.name, "peer-error", "reason=" + ec.message());
  }
}

// The relay's orderly end: everything queued is written, then close-notify; then the program's
// input is read until the program ends too. Closing a socket with unread input resets the
// connection, and the reset throws away whatever is still on its way to the program.
void Session::closeTls() {
  if (closeQueued_ || closed_) return;
  send({asio::const_buffer(), nullptr, [self = shared_from_this()] {
          self->stopping_ = true;
          self->shutdownWhenIdle();
        }});
  closeQueued_ = true;
}

void Session::shutdownWhenIdle() {
  if (closed_) return;
  if (readingProgram_ || writingTarget_) {
    // TLS may shut down only once the pumps have stopped; their handlers come back here.
    error_code ignored;
    if (readingProgram_) tls_.next_layer().cancel(ignored);
    if (writingTarget_) target_.cancel(ignored);
    return;
  }
  timer_.expires_after(closeNotifyLimit);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->closeAll();
  });
  // The shutdown only sends the relay's close-notify: waiting in it for the program's would fail
  // on the first data frame the program sent before it saw the relay's.
  SSL* ssl = tls_.native_handle();
  const int received = SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN;
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  tls_.async_shutdown([self = shared_from_this(), received](error_code ec) {
    if (self->closed_) return;
    if (ec && !self->programEnded_) self->noteProgramEnd(ec);
    if (ec || self->programEnded_) return self->closeAll();
    SSL_set_shutdown(self->tls_.native_handle(), SSL_SENT_SHUTDOWN | received);
    if (self->fromProgram_.size() < 4096) self->fromProgram_.resize(4096);
    self->drainProgram();
  });
}

// Reads and drops what the program still sends until its close-notify or the end of its connection.
void Session::drainProgram() {
  tls_.async_read_some(asio::buffer(fromProgram_), [self = shared_from_this()](error_code ec, std::size_t) {
    if (self->closed_) return;
    if (!ec) return self->drainProgram();
    self->programEnded_ = true;
    self->noteProgramEnd(ec);
    self->closeAll();
  });
}

void Session::reset() {
  event(endpoint_.name, "reset");
  error_code ignored;
  tls_.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
  closeAll();
}

void Session::closeAll() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  timer_.cancel();
  for (auto& timer : injectTimers_) timer->cancel();
  resolver_.cancel();
  target_.close(ignored);
  tls_.next_layer().close(ignored);
  outbox_.clear();
}

}  // namespace standin
