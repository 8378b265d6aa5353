// Placeholder until this piece is built; it keeps the whole tree linking.
#include "platform/process.hpp"
namespace hv::platform {
Result<> startProcess(std::string_view, std::span<const std::string>) { return fail("not built yet"); }
}
