#include "web/content_type.hpp"

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "platform/content_types.hpp"
#include "web/header_text.hpp"
#include "web/mime_sniff.hpp"

namespace hv::web {

namespace {

using namespace std::string_view_literals;

constexpr std::pair<std::string_view, std::string_view> builtinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool isToken(std::string_view text) { return !text.empty() && std::ranges::all_of(text, isTokenChar); }

// A registered type as served, or none when it is unusable for this extension.
std::optional<std::string> acceptRegistered(std::string_view extension, std::string type) {
  std::string_view whole = trimOWS(type);
  std::string_view essence = trimOWS(whole.substr(0, whole.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos || !isToken(essence.substr(0, slash)) || !isToken(essence.substr(slash + 1)))
    return std::nullopt;
  // Systems often register ".js" as plain text, which browsers refuse for module scripts.
  if (equalsIgnoringAsciiCase(extension, ".js") && equalsIgnoringAsciiCase(essence, "text/plain"))
    return std::nullopt;

  std::string served(whole);
  if (equalsIgnoringAsciiCase(essence.substr(0, 5), "text/")) {
    bool hasCharset = false;
    // Split at every ';' by hand: param_list would stop at a malformed parameter, or read a
    // "charset=" inside a quoted value as part of it.
    std::string_view parameters = whole.substr(std::min(whole.size(), whole.find(';')));
    while (!parameters.empty()) {
      parameters.remove_prefix(1);  // the ';'
      auto end = std::min(parameters.size(), parameters.find(';'));
      auto parameter = parameters.substr(0, end);
      auto name = trimOWS(parameter.substr(0, parameter.find('=')));
      if (equalsIgnoringAsciiCase(name, "charset")) hasCharset = true;
      parameters.remove_prefix(end);
    }
    if (!hasCharset) served += "; charset=utf-8";
  }
  return served;
}

std::optional<std::string> lookup(std::string_view extension, const RegisteredTypes& registered) {
  if (registered) {
    if (auto type = registered(extension)) {
      if (auto served = acceptRegistered(extension, std::move(*type))) return served;
    }
  }
  for (const auto& [known, type] : builtinTypes)
    if (known == extension) return std::string(type);
  return std::nullopt;
}

}  // namespace

RegisteredTypes systemRegisteredTypes() {
  return [](std::string_view extension) { return platform::registeredContentType(extension); };
}

std::string contentTypeByExtension(std::string_view extension, const RegisteredTypes& registered) {
  if (extension.empty()) return {};
  if (auto type = lookup(extension, registered)) return *type;
  std::string lower = toLowerAscii(extension);
  if (lower != extension) {
    if (auto type = lookup(lower, registered)) return *type;
  }
  return {};
}

std::string contentTypeOf(std::string_view name, std::string_view data, const RegisteredTypes& registered) {
  auto base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  auto dot = base.rfind('.');
  std::string type = contentTypeByExtension(dot == std::string_view::npos ? "" : base.substr(dot), registered);
  if (type.empty()) type = sniffContentType(data);
  return type;
}

}  // namespace hv::web
