// Notification payloads come from the relay inside a tunnel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "notify/notify.hpp"

// Any bytes may come from the relay, so decoding may refuse a payload but must never crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto notification = hv::notify::decodeNotification(payload);
  if (notification) {
    // A decoded level, whatever text it holds, must map to information, warning or error; any
    // other kind aborts the run.
    auto kind = hv::notify::levelKind(notification->Level);
    if (kind != hv::dialogKind::information && kind != hv::dialogKind::warning && kind != hv::dialogKind::error)
      std::abort();
  }
  (void)hv::notify::levelKind(payload);
  return 0;
}
