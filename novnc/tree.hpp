#pragma once
// The noVNC web client tree, built into the program: read-only, without modification times.

#include <span>
#include <string_view>

namespace hv::novnc {

struct Entry {
  std::string_view path;  // "novnc" for the root, "novnc/app/ui.js" below it
  std::string_view data;  // a file's bytes; empty for a directory
  bool directory = false;
};

// Every file and directory of the tree, sorted by path in byte order.
std::span<const Entry> entries();

}  // namespace hv::novnc
