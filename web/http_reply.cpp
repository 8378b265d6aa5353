#include "web/http_reply.hpp"

#include <cstdio>

#include "web/url_path.hpp"

namespace hv::web {

Response textResponse(const Request& request, http::status status, std::string_view text) {
  Response response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  std::string body(text.empty() ? std::to_string(static_cast<int>(status)) + " " +
                                      std::string(stdView(http::obsolete_reason(status)))
                                : std::string(text));
  response.body() = body + "\n";
  return response;
}

Response redirectResponse(const Request& request, http::status status, std::string_view location) {
  Response response{status, request.version()};
  response.set(http::field::location, std::string(location));
  auto method = request.method();
  if (method == http::verb::get || method == http::verb::head) {
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.body() = "<a href=\"" + escapeHTML(location) + "\">" +
                      std::string(stdView(http::obsolete_reason(status))) + "</a>.\n";
  }
  return response;
}

Response localRedirect(const Request& request, std::string_view location) {
  Response response{http::status::moved_permanently, request.version()};
  auto target = parseTarget(stdView(request.target()));
  response.set(http::field::location, withQuery(location, target ? target->query : std::string_view()));
  return response;
}

std::string withQuery(std::string_view path, std::string_view query) {
  std::string out(path);
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

std::string headerList(const Request& request, http::field field) {
  std::string joined;
  auto [first, last] = request.equal_range(field);
  for (auto it = first; it != last; ++it) {
    if (!joined.empty()) joined += ", ";
    joined += stdView(it->value());
  }
  return joined;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss time{floor<seconds>(t - day)};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                dayNames[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                monthNames[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace hv::web
