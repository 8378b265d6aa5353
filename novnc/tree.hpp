#pragma once
// The noVNC web client tree, built into the program: read-only, without modification times.

#include <span>

#include "web/resource_tree.hpp"

namespace hv::novnc {

using Entry = web::TreeEntry;

// Every file and directory of the tree, sorted by path in byte order.
std::span<const Entry> entries();

}  // namespace hv::novnc
