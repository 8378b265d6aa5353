#pragma once
// Static files of a read-only tree: byte ranges, conditional requests, directory listings.

#include <string>

#include "web/content_type.hpp"
#include "web/http_handler.hpp"
#include "web/resource_tree.hpp"

namespace hv::web {

class FileServer final : public Handler {
 public:
  // Serves `tree` for the paths below `prefix` (as "/novnc/"), which is stripped first.
  FileServer(ResourceTree tree, std::string prefix, RegisteredTypes registered);

  void ServeHTTP(ResponseWriter& response, const Request& request) override;

 private:
  ResourceTree tree_;
  const std::string prefix_;
  const RegisteredTypes registered_;
};

}  // namespace hv::web
