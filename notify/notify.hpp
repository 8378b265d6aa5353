#pragma once
// Relay notifications shown as message boxes, by one process per user at a time.

#include <cstdint>
#include <span>

namespace hv::notify {

// Called by the tunnels for every relay frame whose type is not 0. May block while a box is open.
void handleSpecialFrame(std::uint8_t type, std::span<const std::uint8_t> payload);

}  // namespace hv::notify
