// Placeholder until this piece is built; it keeps the whole tree linking.
#include "launch.hpp"
namespace hv {
Result<> launchClient(std::string_view, int) { return fail("not built yet"); }
Result<> openURL(const std::string&) { return fail("not built yet"); }
}
