// Placeholder until this piece is built; it keeps the whole tree linking.
#include "relay/dial.hpp"
namespace hv::relay {
Result<std::unique_ptr<Connection>> dial() { return fail("unable to connect"); }
}
