// Placeholder until this piece is built; it keeps the whole tree linking.
#include "tunnel/novnc_server.hpp"
namespace hv::tunnel {
Result<> runNoVNC(std::string_view) { return fail("not built yet"); }
}
