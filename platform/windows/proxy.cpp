/*
 * Finds the proxies an https address should use, from the current user's Internet settings and
 * then the machine-wide WinHTTP setting. lookUp tries automatic configuration through
 * WinHttpGetProxyForUrl first, then the user's manual list with its bypass list, then the machine
 * setting, and gives an empty list when none applies. systemProxies keeps each address's answer
 * for the life of the process. The lookup-program functions do nothing on this system.
 */
#include "platform/proxy.hpp"

#include <windows.h>
#include <winhttp.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows/proxy_list.hpp"
#include "platform/windows/text.hpp"

namespace hv::platform {
namespace {

using windows::bypassed;
using windows::proxiesFor;
using windows::toUtf16;
using windows::toUtf8;

// wchar_t is 16 bits on Windows, so each UTF-16 unit copies across unchanged.
std::wstring wide(std::string_view text) {
  std::u16string converted = toUtf16(text);
  return std::wstring(converted.begin(), converted.end());
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr) return {};
  std::wstring_view view(text);
  return toUtf8(std::u16string(view.begin(), view.end()));
}

// WinHTTP's strings are freed with GlobalFree once converted; null gives an empty string.
std::string takeString(LPWSTR text) {
  std::string out = narrow(text);
  if (text != nullptr) ::GlobalFree(text);
  return out;
}

struct Target {
  std::string host;
  std::string port;
};

Target targetOf(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  Target target;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    target.host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') target.port = std::string(rest.substr(close + 2));
  } else {
    auto colon = rest.rfind(':');
    target.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) target.port = std::string(rest.substr(colon + 1));
  }
  return target;
}

// WPAD and PAC through WinHTTP; nothing when neither gives an answer.
std::optional<std::vector<std::string>> automaticProxies(const std::string& url, bool autoDetect,
                                                         const std::string& pacUrl) {
  // The session has no proxy of its own, so the answer comes only from the options.
  HINTERNET session = ::WinHttpOpen(L"hv-handler", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  // A PAC file or WPAD lookup that hangs must not hold the link for long.
  ::WinHttpSetTimeouts(session, 2000, 2000, 2000, 2000);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  std::wstring pac = wide(pacUrl);
  if (autoDetect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!pacUrl.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    // pac is declared outside the if, so this pointer stays valid through the call.
    options.lpszAutoConfigUrl = pac.c_str();
  }
  options.fAutoLogonIfChallenged = TRUE;
  std::wstring wideUrl = wide(url);
  WINHTTP_PROXY_INFO info{};
  std::optional<std::vector<std::string>> answer;
  // When the call fails, answer stays empty and lookUp falls through to the manual list.
  if (::WinHttpGetProxyForUrl(session, wideUrl.c_str(), &options, &info)) {
    std::string list = takeString(info.lpszProxy);
    // The bypass string is only freed.
    takeString(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !list.empty()) {
      answer = proxiesFor(list);
    } else {
      // A successful answer that names no proxy means a direct connection.
      answer = std::vector<std::string>{"direct://"};
    }
  }
  ::WinHttpCloseHandle(session);
  return answer;
}

std::vector<std::string> lookUp(const std::string& url) {
  Target target = targetOf(url);
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&user)) {
    bool autoDetect = user.fAutoDetect != FALSE;
    std::string pac = takeString(user.lpszAutoConfigUrl);
    std::string manual = takeString(user.lpszProxy);
    std::string bypass = takeString(user.lpszProxyBypass);
    if (autoDetect || !pac.empty()) {
      // An automatic lookup that gives no answer falls back to the manual list.
      if (auto automatic = automaticProxies(url, autoDetect, pac)) return *automatic;
    }
    if (!manual.empty()) {
      // The bypass list is checked against the target's host and port before the proxies are used.
      if (bypassed(bypass, target.host, target.port)) return {"direct://"};
      return proxiesFor(manual);
    }
  }
  // The machine-wide setting (netsh winhttp set proxy).
  WINHTTP_PROXY_INFO machine{};
  if (::WinHttpGetDefaultProxyConfiguration(&machine)) {
    std::string list = takeString(machine.lpszProxy);
    std::string bypass = takeString(machine.lpszProxyBypass);
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !list.empty()) {
      if (bypassed(bypass, target.host, target.port)) return {"direct://"};
      return proxiesFor(list);
    }
  }
  // An empty list when no setting names a proxy.
  return {};
}

}  // namespace

SystemProxySetting systemProxies(std::string_view url) {
  // The system is asked once per address and process: a WPAD search may take seconds. No lock is
  // held while it asks, so one caller's lookup never holds back another's; the first answer to
  // come is kept.
  static std::mutex mutex;
  static std::map<std::string, std::vector<std::string>, std::less<>> known;
  {
    std::lock_guard lock(mutex);
    if (auto found = known.find(url); found != known.end()) return {found->second, {}};
  }
  auto proxies = lookUp(std::string(url));
  std::lock_guard lock(mutex);
  // If two callers looked the same address up at once, emplace keeps whichever answer arrived
  // first and returns it to both.
  return {known.emplace(std::string(url), proxies).first->second, {}};
}

// WinHTTP looks the setting up in this process; no lookup process is started.
void setProxyLookupProgram(std::string) {}
void lookUpProxiesWithThisProgram() {}
// No argument list is ever taken as a lookup request here.
bool isProxyLookup(std::span<const std::string>) { return false; }
int runProxyLookup(std::span<const std::string>) { return 2; }

}  // namespace hv::platform
