/*
 * Runs the two ends of one measured exchange over a Transport. The near end first writes a raw
 * Request. In ping mode the far end echoes count messages of size bytes, and the near end times
 * each round trip. In bulk mode both ends call pump to send and receive at once; the far end then
 * appends its Report after its last byte, and the near end collects it as the tail of what it
 * receives. Timestamps on both ends come from nowNs, so they compare directly. The far end waits
 * in drain before it returns.
 */
#include "peer/workload.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace bench {
namespace {

constexpr std::size_t writeChunk = 64 * 1024;
constexpr std::size_t readChunk = 256 * 1024;

// Incompressible bytes, made once: what is sent costs the senders nothing to produce.
const std::vector<std::uint8_t>& sendBuffer() {
  // Built once, on the first call, as a local static, so every write sends the same 64 KiB. The
  // state goes through three shift-xor steps per byte, and bits 24 to 31 become the byte.
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(writeChunk);
    std::uint64_t s = 0x9e3779b97f4a7c15u;
    for (auto& byte : b) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      byte = std::uint8_t(s >> 24);
    }
    return b;
  }();
  return bytes;
}

// Sends `sendTotal` bytes while receiving `receiveTotal`, on one thread; the receiving side's
// first and last byte times go to `seen`. Bytes past `measured` of the received ones are copied to
// `tail` (the far end's report).
void pump(Transport& t, std::uint64_t sendTotal, std::uint64_t receiveTotal, std::uint64_t measured,
          Report& seen, std::uint8_t* tail) {
  const auto& out = sendBuffer();
  std::vector<std::uint8_t> in(readChunk);
  std::uint64_t sent = 0, received = 0;
  // The loop runs until everything is sent, any half-sent WebSocket frame is flushed, and
  // everything is received. Once all bytes are offered, flush replaces write.
  while (sent < sendTotal || t.pending() || received < receiveTotal) {
    bool progress = false;
    short wants = 0;
    if (sent < sendTotal || t.pending()) {
      IoResult r = sent < sendTotal ? t.write(out.data(), std::min<std::uint64_t>(sendTotal - sent, out.size()))
                                    : t.flush();
      if (r.kind == IoResult::ok) {
        sent += r.bytes;
        progress = true;
      } else if (r.kind == IoResult::wouldBlock) {
        wants |= r.wants;
      } else {
        die("the connection ended while sending");
      }
    }
    if (received < receiveTotal) {
      IoResult r = t.read(in.data(), std::min<std::uint64_t>(receiveTotal - received, in.size()));
      if (r.kind == IoResult::ok) {
        std::uint64_t before = received;
        received += r.bytes;
        // Only the measured bytes are timed: firstNs at their first read, lastNs at the read that
        // reaches measured. With measured at zero, neither is set and both stay 0.
        if (before < measured) {
          if (seen.firstNs == 0) seen.firstNs = nowNs();
          if (received >= measured) seen.lastNs = nowNs();
        }
        // Bytes past measured are the far end's Report. Example: measured 100, receiveTotal 124,
        // and a 44-byte read after 80 gives from 100, so the 24 bytes at in+20 land at tail+0. The
        // far end passes measured equal to receiveTotal, so its null tail is never written.
        if (received > measured) {
          std::uint64_t from = std::max(before, measured);
          std::memcpy(tail + (from - measured), in.data() + (from - before), received - from);
        }
        progress = true;
      } else if (r.kind == IoResult::wouldBlock) {
        wants |= r.wants;
      } else {
        errno = 0;
        die("the connection ended after " + std::to_string(received) + " of " + std::to_string(receiveTotal) +
            " bytes");
      }
    }
    // It waits only when neither direction moved, on the union of both wants, so one thread keeps
    // a TLS session busy both ways.
    if (!progress) waitFor(t, wants);
  }
  seen.bytes = std::min(received, measured);
}

void drain(Transport& t) {
  std::vector<std::uint8_t> scrap(readChunk);
  for (;;) {
    IoResult r = t.read(scrap.data(), scrap.size());
    if (r.kind == IoResult::end || r.kind == IoResult::failed) return;
    if (r.kind == IoResult::wouldBlock) {
      pollfd p{t.fd(), r.wants, 0};
      // Gives up after 10 s with nothing to read.
      if (::poll(&p, 1, 10000) == 0) return;
    }
  }
}

}  // namespace

void serveRequest(Transport& t) {
  Request request;
  // The request arrives as its raw 32 bytes, so both ends need the same layout and byte order.
  if (!readExact(t, reinterpret_cast<std::uint8_t*>(&request), sizeof request) || request.tag != Request::magic) {
    errno = 0;
    die("no request");
  }
  if (request.mode == Request::ping) {
    std::vector<std::uint8_t> message(request.size);
    for (std::uint32_t i = 0; i < request.count; ++i) {
      if (!readExact(t, message.data(), message.size())) die("ping ended early");
      writeAll(t, message.data(), message.size());
    }
  } else {
    Report seen;
    // Sends down bytes while receiving up; the Report follows the last down byte.
    pump(t, request.down, request.up, request.up, seen, nullptr);
    writeAll(t, reinterpret_cast<const std::uint8_t*>(&seen), sizeof seen);
  }
  drain(t);
}

void runRequest(Transport& t, const Request& request, unsigned warmUp) {
  writeAll(t, reinterpret_cast<const std::uint8_t*>(&request), sizeof request);
  if (request.mode == Request::ping) {
    std::vector<std::uint8_t> message(request.size, 0x5a);
    std::vector<std::uint64_t> rtts;
    for (std::uint32_t i = 0; i < request.count; ++i) {
      std::uint64_t start = nowNs();
      writeAll(t, message.data(), message.size());
      if (!readExact(t, message.data(), message.size())) die("ping answer ended early");
      if (i >= warmUp) rtts.push_back(nowNs() - start);
    }
    // With 1000 timed exchanges, the median is sorted element 500 and p99 is element 990.
    std::sort(rtts.begin(), rtts.end());
    double mean = 0;
    for (auto r : rtts) mean += double(r) / double(rtts.size());
    std::printf("{\"rtt_median_ns\": %llu, \"rtt_p99_ns\": %llu, \"rtt_mean_ns\": %.0f, \"exchanges\": %zu}\n",
                static_cast<unsigned long long>(rtts[rtts.size() / 2]),
                static_cast<unsigned long long>(rtts[rtts.size() * 99 / 100]), mean, rtts.size());
    return;
  }
  Report down, up;
  // Expects down bytes plus the far end's 24-byte Report, which pump copies into up.
  pump(t, request.up, request.down + sizeof up, request.down, down, reinterpret_cast<std::uint8_t*>(&up));
  std::printf(
      "{\"up_first_ns\": %llu, \"up_last_ns\": %llu, \"up_bytes\": %llu, "
      "\"down_first_ns\": %llu, \"down_last_ns\": %llu, \"down_bytes\": %llu}\n",
      static_cast<unsigned long long>(up.firstNs), static_cast<unsigned long long>(up.lastNs),
      static_cast<unsigned long long>(up.bytes), static_cast<unsigned long long>(down.firstNs),
      static_cast<unsigned long long>(down.lastNs), static_cast<unsigned long long>(down.bytes));
}

}  // namespace bench
