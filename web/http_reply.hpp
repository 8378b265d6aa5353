#pragma once
// Answers the loopback web server gives on its own: errors, redirects, the date.

#include <chrono>
#include <string>
#include <string_view>

#include "web/http_handler.hpp"

namespace hv::web {

// Beast's text as the standard library's.
inline std::string_view stdView(boost::beast::string_view text) { return {text.data(), text.size()}; }

// A short plain-text answer: `text` (the status's reason when empty) and a line feed.
Response textResponse(const Request& request, http::status status, std::string_view text = {});

// A redirect to `location`. GET and HEAD get an HTML type and a one-line body linking to it; the
// server leaves the body out for HEAD.
Response redirectResponse(const Request& request, http::status status, std::string_view location);

// A 301 to `location` relative to the request's path, keeping the request's query.
Response localRedirect(const Request& request, std::string_view location);

// `path` with the request's query, if it has one.
std::string withQuery(std::string_view path, std::string_view query);

// The request's header `field`, every occurrence joined by ", ".
std::string headerList(const Request& request, http::field field);

// An HTTP date (RFC 9110 IMF-fixdate) for `t`.
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace hv::web
