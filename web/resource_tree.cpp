/*
 * Builds an in-memory file tree from a flat list of entries and answers lookups on it. open keeps
 * the entries under root, keyed by their path relative to root, adds directory nodes for missing
 * parents and for the root as "", and only then sets each node's name from its key; find and list
 * read that map without changing it.
 */
#include "web/resource_tree.hpp"

namespace hv::web {

namespace {

std::string_view lastSegment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<ResourceTree> ResourceTree::open(std::span<const TreeEntry> entries, std::string_view root) {
  ResourceTree tree;
  // The added slash keeps a sibling such as "novnc2/x" from counting as inside "novnc".
  std::string prefix = std::string(root) + "/";
  bool rootFound = false;
  for (const auto& entry : entries) {
    if (entry.path == root) {
      if (!entry.directory) return fail("open " + std::string(root) + ": not a directory");
      rootFound = true;
      continue;
    }
    if (!entry.path.starts_with(prefix)) continue;
    std::string_view relative = entry.path.substr(prefix.size());
    rootFound = true;
    // An explicit entry replaces an implied parent added earlier; for a repeated path the last
    // entry wins.
    tree.nodes_[std::string(relative)] = Node{{}, entry.data, entry.directory};
    // Parents need no entries of their own.
    for (auto parent = relative; parent.rfind('/') != std::string_view::npos && parent.rfind('/') > 0;) {
      // Example: "app/js/ui.js" adds "app/js", then "app"; try_emplace leaves a node already
      // present untouched.
      parent = parent.substr(0, parent.rfind('/'));
      tree.nodes_.try_emplace(std::string(parent), Node{{}, {}, true});
    }
  }
  if (!rootFound) return fail("open " + std::string(root) + ": file does not exist");
  tree.nodes_[""] = Node{{}, {}, true};
  // Names point into the map's own keys, which never move.
  for (auto& [path, node] : tree.nodes_) node.name = lastSegment(path);
  return tree;
}

std::optional<ResourceTree::Node> ResourceTree::find(std::string_view path) const {
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::vector<ResourceTree::Node> ResourceTree::list(std::string_view path) const {
  std::vector<Node> children;
  std::string prefix = path.empty() ? std::string() : std::string(path) + "/";
  // Paths sort by bytes, so a directory's children follow it in the order of their names.
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    children.push_back(it->second);
  }
  return children;
}

}  // namespace hv::web
