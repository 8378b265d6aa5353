// Placeholder until this piece is built; it keeps the whole tree linking.
#include "tunnel/ws_bridge.hpp"

namespace hv::tunnel {
namespace {
class placeholderHandler : public Handler {
 public:
  void ServeHTTP(ResponseWriter&, const Request&) override {}
};
}  // namespace
std::shared_ptr<Handler> newVNCWebSocketHandler(std::string) { return std::make_shared<placeholderHandler>(); }
}  // namespace hv::tunnel
