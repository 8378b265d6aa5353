#pragma once
// A read-only tree of files in memory, as the web server's file service sees it.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hv::web {

// One file or directory of a tree built into the program.
struct TreeEntry {
  std::string_view path;  // "novnc" for the root, "novnc/app/ui.js" below it
  std::string_view data;  // a file's bytes; empty for a directory
  bool directory = false;
};

class ResourceTree {
 public:
  ResourceTree(ResourceTree&&) = default;
  ResourceTree& operator=(ResourceTree&&) = default;
  // Node names point into the tree's own keys: a copy would point into the original.
  ResourceTree(const ResourceTree&) = delete;
  ResourceTree& operator=(const ResourceTree&) = delete;

  struct Node {
    std::string_view name;  // the last segment of its path; empty for the root
    std::string_view data;  // a file's bytes
    bool directory = false;
  };

  // The directory `root` of `entries` (paths joined by "/", parents implied) as a tree of its own.
  // The entries' bytes must outlive the tree.
  static Result<ResourceTree> open(std::span<const TreeEntry> entries, std::string_view root);

  // The node at `path`, relative to the root with segments joined by "/"; "" is the root.
  std::optional<Node> find(std::string_view path) const;

  // The entries of the directory at `path`, in byte order of their names.
  std::vector<Node> list(std::string_view path) const;

 private:
  ResourceTree() = default;
  std::map<std::string, Node, std::less<>> nodes_;  // by relative path; the root is ""
};

}  // namespace hv::web
