#include "web/file_server.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <vector>

#include "base/ascii.hpp"
#include "web/header_text.hpp"
#include "web/http_reply.hpp"
#include "web/url_path.hpp"

namespace hv::web {

namespace {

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

// What one range spec selects of a representation of `size` bytes (RFC 9110 §14.1.2): some of
// its bytes, none (it starts beyond the end, or asks for the last zero bytes), or nothing readable.
struct Selection {
  enum { bytes, none, unreadable } kind;
  ByteRange range{};
};

Selection selectBytes(std::string_view spec, std::uint64_t size) {
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {Selection::unreadable};
  auto first = trimOWS(spec.substr(0, dash)), last = trimOWS(spec.substr(dash + 1));
  if (first.empty()) {
    // The last N bytes; a zero-length suffix selects nothing.
    auto suffix = parseDigits(last);
    if (!suffix) return {Selection::unreadable};
    if (*suffix == 0) return {Selection::none};
    auto length = std::min(*suffix, size);
    return {Selection::bytes, {size - length, length}};
  }
  auto start = parseDigits(first);
  if (!start) return {Selection::unreadable};
  std::optional<std::uint64_t> end;
  if (!last.empty()) {
    end = parseDigits(last);
    if (!end || *end < *start) return {Selection::unreadable};
  }
  if (*start >= size) return {Selection::none};
  auto stop = end ? std::min(*end, size - 1) : size - 1;
  return {Selection::bytes, {*start, stop - *start + 1}};
}

// A Range header against a representation of `size` bytes (RFC 9110 §14.2). Anything it cannot
// read (another unit, bad syntax, a last position before the first) is ignored and the whole file
// is sent.
Ranges parseRanges(std::string_view header, std::uint64_t size) {
  Ranges ignored;
  auto equals = header.find('=');
  if (equals == std::string_view::npos || !equalsIgnoringAsciiCase(header.substr(0, equals), "bytes"))
    return ignored;
  // An empty file satisfies no range; clients that ask for ranges on every request get it whole.
  if (size == 0) return ignored;

  Ranges ranges;
  bool beyondEnd = false;
  bool any = false;
  // Split by hand: token_list would take "0-1" out of "0-1 x", which leaves the header ignored here.
  for (auto spec : splitList(header.substr(equals + 1))) {
    if (spec.empty()) continue;
    any = true;
    auto selection = selectBytes(spec, size);
    if (selection.kind == Selection::unreadable) return ignored;
    if (selection.kind == Selection::none) {
      beyondEnd = true;
      continue;
    }
    ranges.parts.push_back(selection.range);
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

// If-Match first, then If-None-Match (RFC 9110 §13.2.2); the answer when one of them decides.
std::optional<Response> checkPreconditions(const Request& request) {
  if (anyRepresentation(request, http::field::if_match) == Condition::fails)
    return textResponse(request, http::status::precondition_failed);
  if (anyRepresentation(request, http::field::if_none_match) == Condition::holds)
    return Response{http::status::not_modified, request.version()};
  return std::nullopt;
}

// --- Answers ---

// What a request asks for, or the answer it gets instead: an error, a redirect or a listing.
template <class T>
using OrAnswer = std::expected<T, Response>;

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

// The decoded path below `prefix`, rooted. Escaped slashes and dots are ordinary here, and
// cleaning keeps them inside the tree.
OrAnswer<std::string> requestedPath(const Request& request, std::string_view prefix) {
  auto target = parseTarget(stdView(request.target()));
  if (!target || !target->path.starts_with(prefix)) return std::unexpected(notFound(request));
  auto rest = unescapePath(target->path.substr(prefix.size()));
  if (!rest) return std::unexpected(notFound(request));
  return rest->starts_with('/') ? *rest : "/" + *rest;
}

// The tree is read-only: GET and HEAD alone.
std::optional<Response> checkMethod(const Request& request) {
  auto method = request.method();
  if (method == http::verb::get || method == http::verb::head) return std::nullopt;
  auto response = textResponse(request, http::status::method_not_allowed);
  response.set(http::field::allow, "GET, HEAD");
  return response;
}

// The file at `path`, a directory's index.html standing for the directory. A directory without
// one is listed. A directory's path ends in a slash and a file's does not, so that relative links
// resolve against the right base; a path that has it the other way round is redirected.
OrAnswer<ResourceTree::Node> findFile(const Request& request, const ResourceTree& tree, const std::string& path) {
  if (path.ends_with("/index.html")) return std::unexpected(localRedirect(request, "./"));
  std::string relative = cleanPath(path).substr(1);
  if (relative.ends_with('/')) relative.pop_back();
  auto node = tree.find(relative);
  if (!node) return std::unexpected(notFound(request));

  if (node->directory) {
    if (!path.ends_with('/'))
      return std::unexpected(localRedirect(request, escapePathSegment(baseName(path)) + "/"));
    auto index = tree.find(relative.empty() ? "index.html" : relative + "/index.html");
    if (!index || index->directory) return std::unexpected(listing(request, tree.list(relative)));
    return *index;
  }
  if (path.ends_with('/')) return std::unexpected(localRedirect(request, "../" + escapePathSegment(baseName(path))));
  return *node;
}

// --- Answers with the file's bytes ---

// Ranges are defined for GET alone (RFC 9110 §14.2), and an If-Range validator can never match
// this file.
Ranges rangesAsked(const Request& request, std::uint64_t size) {
  if (request.method() != http::verb::get || request.find(http::field::if_range) != request.end()) return {};
  return parseRanges(headerList(request, http::field::range), size);
}

// No range reaches into the file (RFC 9110 §15.5.17).
Response rangeNotSatisfiable(const Request& request, std::uint64_t size) {
  auto refusal = textResponse(request, http::status::range_not_satisfiable);
  refusal.set(http::field::content_range, "bytes */" + std::to_string(size));
  return refusal;
}

// A 200 or 206 that tells the client it may ask for ranges (RFC 9110 §14.3).
Response rangedResponse(const Request& request, http::status status) {
  Response response{status, request.version()};
  response.set(http::field::accept_ranges, "bytes");
  return response;
}

Response wholeFile(const Request& request, std::string_view data, const std::string& type) {
  auto response = rangedResponse(request, http::status::ok);
  response.set(http::field::content_type, type);
  response.body().assign(data);
  return response;
}

// One range, with its place in the file (RFC 9110 §14.4).
Response onePart(const Request& request, std::string_view data, const std::string& type, const ByteRange& part) {
  auto response = rangedResponse(request, http::status::partial_content);
  response.set(http::field::content_type, type);
  response.set(http::field::content_range, part.contentRange(data.size()));
  response.body().assign(data.substr(part.start, part.length));
  return response;
}

// Several ranges as the parts of one multipart/byteranges body (RFC 9110 §14.6).
Response byteRanges(const Request& request, std::string_view data, const std::string& type,
                    const std::vector<ByteRange>& parts) {
  auto response = rangedResponse(request, http::status::partial_content);
  std::string boundary = randomBoundary();
  response.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
  std::string& body = response.body();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
    body += "Content-Range: " + part.contentRange(data.size()) + "\r\n";
    body += "Content-Type: " + type + "\r\n\r\n";
    body += data.substr(part.start, part.length);
  }
  body += "\r\n--" + boundary + "--\r\n";
  return response;
}

Response fileResponse(const Request& request, std::string_view data, const std::string& type, const Ranges& ranges) {
  switch (ranges.outcome) {
    case Ranges::unsatisfiable:
      return rangeNotSatisfiable(request, data.size());
    case Ranges::partial:
      if (ranges.parts.size() == 1) return onePart(request, data, type, ranges.parts.front());
      return byteRanges(request, data, type, ranges.parts);
    case Ranges::whole:
      break;
  }
  return wholeFile(request, data, type);
}

}  // namespace

FileServer::FileServer(ResourceTree tree, std::string prefix, RegisteredTypes registered)
    : tree_(std::move(tree)), prefix_(std::move(prefix)), registered_(std::move(registered)) {}

void FileServer::ServeHTTP(ResponseWriter& writer, const Request& request) {
  auto reply = [&](Response response) { (void)writer.send(std::move(response)); };
  auto path = requestedPath(request, prefix_);
  if (!path) return reply(std::move(path.error()));
  if (auto refusal = checkMethod(request)) return reply(std::move(*refusal));
  auto file = findFile(request, tree_, *path);
  if (!file) return reply(std::move(file.error()));
  if (auto answer = checkPreconditions(request)) return reply(std::move(*answer));

  std::string type = contentTypeOf(file->name, file->data, registered_);
  reply(fileResponse(request, file->data, type, rangesAsked(request, file->data.size())));
}

}  // namespace hv::web
