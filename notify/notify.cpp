// Placeholder until this piece is built; it keeps the whole tree linking.
#include "notify/notify.hpp"
namespace hv::notify {
void handleSpecialFrame(std::uint8_t, std::span<const std::uint8_t>) {}
}
