// A proxy's reply to CONNECT, cut into pieces the way TCP segments arrive: the reader must take
// any bytes without crashing, read a reply the same whatever the cuts, and keep to its limits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "relay/proxy_dialog.hpp"

namespace {

struct Outcome {
  bool failed = false;
  bool done = false;
  unsigned status = 0;
  std::size_t challenges = 0;
};

Outcome read(const std::string& bytes, FuzzedDataProvider* cuts, bool thenEnd) {
  hv::relay::ConnectReplyReader reader;
  Outcome outcome;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t piece = cuts != nullptr ? cuts->ConsumeIntegralInRange<std::size_t>(1, bytes.size() - at)
                                        : bytes.size() - at;
    if (!reader.put(std::span<const char>(bytes.data() + at, piece))) {
      outcome.failed = true;
      return outcome;
    }
    at += piece;
  }
  if (thenEnd && !reader.done() && !reader.putEnd()) {
    outcome.failed = true;
    return outcome;
  }
  outcome.done = reader.done();
  outcome.status = reader.reply().status;
  outcome.challenges = reader.reply().challenges.size();
  if (outcome.done && outcome.status == 0) std::abort();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  bool thenEnd = input.ConsumeBool();
  std::string cutsSeed = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  std::string reply = input.ConsumeRemainingBytesAsString();
  FuzzedDataProvider cuts(reinterpret_cast<const std::uint8_t*>(cutsSeed.data()), cutsSeed.size());
  Outcome whole = read(reply, nullptr, thenEnd);
  Outcome pieces = read(reply, &cuts, thenEnd);
  // Where the pieces fall never turns a reply read whole into a failure, nor the reverse, and a
  // reply read both ways reads the same. (Beast may see a malformed start line sooner in one
  // piece than in many: one way failing while the other still waits is no disagreement.)
  if ((whole.done && pieces.failed) || (pieces.done && whole.failed)) std::abort();
  if (whole.done && pieces.done && (whole.status != pieces.status || whole.challenges != pieces.challenges)) {
    std::abort();
  }
  return 0;
}
