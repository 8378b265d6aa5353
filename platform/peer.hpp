#pragma once
// Who opened a loopback connection that this program accepted.

#include "base/error.hpp"
#include "platform/tls.hpp"

namespace hv::platform {

// Whether the process at the far end of `accepted` (a loopback TCP connection this program
// accepted) runs as this program's user. Fails when the owner cannot be found, which callers
// treat as a refusal.
Result<bool> peerIsThisUser(NativeSocket accepted);

}  // namespace hv::platform
