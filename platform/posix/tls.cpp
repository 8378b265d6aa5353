// Placeholder until this piece is built; it keeps the whole tree linking.
#include "platform/tls.hpp"
namespace hv::platform {
void configureRelaySocket(NativeSocket) {}
Result<std::unique_ptr<Stream>> tlsClient(NativeSocket, std::string_view, Clock::time_point) { return fail("not built yet"); }
}
