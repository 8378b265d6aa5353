#include "platform/peer.hpp"

namespace hv::platform {

Result<bool> peerIsThisUser(NativeSocket) { return true; }

}  // namespace hv::platform
