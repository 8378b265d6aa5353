// Placeholder until this piece is built; it keeps the whole tree linking.
#include "tunnel/tcp_tunnel.hpp"
namespace hv::tunnel {
Result<> runGenericTunnel(std::string_view, std::string_view) { return fail("not built yet"); }
}
