// Placeholder until this piece is built; it keeps the whole tree linking.
#include "relay/frame.hpp"
namespace hv::relay {
Result<> writeFramed(Connection&, std::uint8_t, std::span<const std::uint8_t>) { return fail("not built yet"); }
Result<relayFrame> readFramed(Connection&) { return fail("not built yet"); }
Result<std::string> getProtocol(std::string_view) { return fail("not built yet"); }
Result<> sendTokenHandshake(Connection&, std::string_view) { return fail("not built yet"); }
}
