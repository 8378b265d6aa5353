#include "web/file_server.hpp"

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "web/header_text.hpp"
#include "web/http_reply.hpp"
#include "web/url_path.hpp"

namespace hv::web {

namespace {

namespace beast = boost::beast;

std::optional<std::uint64_t> parseDigits(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// --- Byte ranges ---

struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;

  std::string contentRange(std::uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

struct Ranges {
  enum { whole, partial, unsatisfiable } outcome = whole;
  std::vector<ByteRange> parts;
};

// A Range header against a representation of `size` bytes. Anything it cannot read (another
// unit, bad syntax, a last position before the first) is ignored and the whole file is sent.
Ranges parseRanges(std::string_view header, std::uint64_t size) {
  Ranges ignored;
  auto equals = header.find('=');
  if (equals == std::string_view::npos || !beast::iequals(beastView(header.substr(0, equals)), "bytes")) return ignored;
  // An empty file satisfies no range; clients that ask for ranges on every request get it whole.
  if (size == 0) return ignored;

  Ranges ranges;
  bool beyondEnd = false;
  bool any = false;
  // Split by hand: token_list would take "0-1" out of "0-1 x", which leaves the header ignored here.
  for (auto spec : splitList(header.substr(equals + 1))) {
    if (spec.empty()) continue;
    any = true;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return ignored;
    auto first = trimOWS(spec.substr(0, dash)), last = trimOWS(spec.substr(dash + 1));
    if (first.empty()) {
      // The last N bytes; a zero-length suffix selects nothing.
      auto suffix = parseDigits(last);
      if (!suffix) return ignored;
      if (*suffix == 0) {
        beyondEnd = true;
        continue;
      }
      auto length = std::min(*suffix, size);
      ranges.parts.push_back({size - length, length});
      continue;
    }
    auto start = parseDigits(first);
    if (!start) return ignored;
    std::optional<std::uint64_t> end;
    if (!last.empty()) {
      end = parseDigits(last);
      if (!end || *end < *start) return ignored;
    }
    if (*start >= size) {
      beyondEnd = true;
      continue;
    }
    auto stop = end ? std::min(*end, size - 1) : size - 1;
    ranges.parts.push_back({*start, stop - *start + 1});
  }
  if (!any) return ignored;
  if (ranges.parts.empty()) {
    ranges.outcome = beyondEnd ? Ranges::unsatisfiable : Ranges::whole;
    return ranges;
  }
  // Overlapping ranges that add up to more than the file ask for more than it holds: send it once.
  std::uint64_t total = 0;
  for (const auto& part : ranges.parts) total += part.length;
  if (total > size) return ignored;
  ranges.outcome = Ranges::partial;
  return ranges;
}

std::string randomBoundary() {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device random;
  std::string boundary;
  for (int i = 0; i < 60; ++i) boundary += hex[random() & 15];
  return boundary;
}

// --- Conditional requests ---
//
// Files of the tree have neither a modification time nor an entity tag. So If-Modified-Since and
// If-Unmodified-Since are ignored, only "*" can match in If-Match and If-None-Match, and If-Range
// never matches.

enum class Condition { absent, holds, fails };

Condition anyRepresentation(const Request& request, http::field field) {
  std::string value = headerList(request, field);
  if (trimOWS(value).empty()) return Condition::absent;
  // Split by hand: token_list would stop at the first entity tag and never see a "*" after it.
  for (auto item : splitList(value))
    if (item == "*") return Condition::holds;
  return Condition::fails;
}

// --- Answers ---

Response notFound(const Request& request) {
  return textResponse(request, http::status::not_found, "404 page not found");
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

Response listing(const Request& request, const std::vector<ResourceTree::Node>& entries) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& entry : entries) {
    std::string shown(entry.name), href = escapePathSegment(entry.name);
    if (entry.directory) {
      shown += '/';
      href += '/';
    }
    body += "<a href=\"" + escapeHTML(href) + "\">" + escapeHTML(shown) + "</a>\n";
  }
  body += "</pre>\n";
  Response response{http::status::ok, request.version()};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

}  // namespace

FileServer::FileServer(ResourceTree tree, std::string prefix, RegisteredTypes registered)
    : tree(std::move(tree)), prefix(std::move(prefix)), registered(std::move(registered)) {}

void FileServer::ServeHTTP(ResponseWriter& writer, const Request& request) {
  auto reply = [&](Response response) { (void)writer.send(std::move(response)); };
  auto target = parseTarget(stdView(request.target()));
  if (!target || !target->path.starts_with(prefix)) return reply(notFound(request));
  auto rest = unescapePath(target->path.substr(prefix.size()));
  if (!rest) return reply(notFound(request));
  auto method = request.method();
  if (method != http::verb::get && method != http::verb::head) {
    auto response = textResponse(request, http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    return reply(std::move(response));
  }

  // The decoded path: escaped slashes and dots are ordinary here, and cleaning keeps them inside.
  std::string path = rest->starts_with('/') ? *rest : "/" + *rest;
  if (path.ends_with("/index.html")) return reply(localRedirect(request, "./"));
  std::string relative = cleanPath(path).substr(1);
  if (relative.ends_with('/')) relative.pop_back();
  auto node = tree.find(relative);
  if (!node) return reply(notFound(request));

  if (node->directory) {
    if (!path.ends_with('/')) return reply(localRedirect(request, escapePathSegment(baseName(path)) + "/"));
    auto index = tree.find(relative.empty() ? "index.html" : relative + "/index.html");
    if (!index || index->directory) return reply(listing(request, tree.list(relative)));
    node = index;
  } else if (path.ends_with('/')) {
    return reply(localRedirect(request, "../" + escapePathSegment(baseName(path))));
  }

  if (anyRepresentation(request, http::field::if_match) == Condition::fails)
    return reply(textResponse(request, http::status::precondition_failed));
  if (anyRepresentation(request, http::field::if_none_match) == Condition::holds)
    return reply(Response{http::status::not_modified, request.version()});

  std::string type = contentTypeOf(node->name, node->data, registered);
  std::uint64_t size = node->data.size();
  Ranges ranges;
  // Ranges are defined for GET alone, and an If-Range validator can never match this file.
  if (method == http::verb::get && request.find(http::field::if_range) == request.end())
    ranges = parseRanges(headerList(request, http::field::range), size);

  Response response{http::status::ok, request.version()};
  response.set(http::field::accept_ranges, "bytes");
  switch (ranges.outcome) {
    case Ranges::unsatisfiable: {
      auto refusal = textResponse(request, http::status::range_not_satisfiable);
      refusal.set(http::field::content_range, "bytes */" + std::to_string(size));
      return reply(std::move(refusal));
    }
    case Ranges::whole:
      response.set(http::field::content_type, type);
      response.body().assign(node->data);
      break;
    case Ranges::partial:
      response.result(http::status::partial_content);
      if (ranges.parts.size() == 1) {
        const auto& part = ranges.parts.front();
        response.set(http::field::content_type, type);
        response.set(http::field::content_range, part.contentRange(size));
        response.body().assign(node->data.substr(part.start, part.length));
        break;
      }
      std::string boundary = randomBoundary();
      response.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
      std::string& body = response.body();
      for (std::size_t i = 0; i < ranges.parts.size(); ++i) {
        const auto& part = ranges.parts[i];
        body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        body += "Content-Range: " + part.contentRange(size) + "\r\n";
        body += "Content-Type: " + type + "\r\n\r\n";
        body += node->data.substr(part.start, part.length);
      }
      body += "\r\n--" + boundary + "--\r\n";
      break;
  }
  reply(std::move(response));
}

}  // namespace hv::web
