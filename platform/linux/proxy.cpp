#include "platform/proxy.hpp"

#include <dlfcn.h>
#include <glob.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/ascii.hpp"
#include "platform/linux/file_descriptor.hpp"
#include "platform/linux/spawn.hpp"

namespace hv::platform {
namespace {

// The lookup's first argument: no link looks like it, so a link's command line never starts one.
constexpr std::string_view lookupArgument = "--hv-proxy-lookup";

// The lookup writes one line per proxy, "proxy ADDRESS", a line "notice TEXT" when it has one, and
// "end" last: a lookup killed in the middle of its answer gave none.
constexpr std::string_view proxyLine = "proxy ";
constexpr std::string_view noticeLine = "notice ";
constexpr std::string_view endLine = "end\n";
// Far more than any setting names; a lookup that writes more gave no answer.
constexpr std::size_t answerLimit = 64 * 1024;

// The program that does the lookup, named once at start.
struct LookupProgram {
  std::mutex mutex;
  std::string path;
};

LookupProgram& lookupProgram() {
  static LookupProgram program;
  return program;
}

// Whether libproxy could say more than the environment, which the caller has read already: only
// its plugins read a desktop's setting (GNOME, KDE, PAC). Without them nothing is started.
bool hasPlugins() {
  for (const char* pattern : {"/usr/lib/*/libproxy/*/modules/*.so", "/usr/lib*/libproxy/*/modules/*.so"}) {
    glob_t found{};
    bool any = ::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    ::globfree(&found);
    if (any) return true;
  }
  return false;
}

// libproxy's own environment reading takes http_proxy for https addresses too, where curl (and so
// this program) takes only https_proxy and all_proxy, which the caller has already read. An answer
// that is http_proxy's value came from there, and is not the desktop's.
bool fromHttpProxyVariable(std::string answer) {
  while (answer.ends_with('/')) answer.pop_back();
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string set(value);
    while (set.ends_with('/')) set.pop_back();
    if (answer == set || answer == "http://" + set) return true;
  }
  return false;
}

// The line of libproxy's debugging output that follows `prefix`, the last one if several.
std::optional<std::string_view> debugLine(std::string_view debug, std::string_view prefix) {
  std::optional<std::string_view> found;
  for (std::size_t from = 0; from < debug.size();) {
    std::size_t end = std::min(debug.find('\n', from), debug.size());
    std::string_view line = debug.substr(from, end - from);
    if (line.starts_with(prefix)) found = line.substr(prefix.size());
    from = end + 1;
  }
  return found;
}

// What libproxy reads of a PAC script's answer; it drops any other entry.
constexpr std::string_view pacKinds[] = {"PROXY", "SOCKS", "SOCKS4", "SOCKS5", "DIRECT"};

// The kinds of a PAC script's answer ("PROXY h:p; HTTPS h:p; DIRECT") that libproxy drops as it
// cannot read them, each written once: the first word of the entry, printable and short, never
// what follows it.
std::string unreadablePacEntries(std::string_view answer) {
  std::string kinds;
  for (std::size_t from = 0; from <= answer.size();) {
    std::size_t end = std::min(answer.find(';', from), answer.size());
    std::string_view entry = trimOWS(answer.substr(from, end - from));
    from = end + 1;
    std::string_view word = entry.substr(0, std::min(entry.find_first_of(" \t"), entry.size()));
    bool readable = word.empty() || std::any_of(std::begin(pacKinds), std::end(pacKinds), [&](std::string_view kind) {
                      return equalsIgnoringAsciiCase(word, kind);
                    });
    if (readable) continue;
    std::string kind = "\"";
    for (char c : word.substr(0, 16)) kind += isAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : isTokenChar(c) ? c : '?';
    kind += word.size() > 16 ? "...\"" : "\"";
    if (kinds.find(kind) != std::string::npos) continue;
    if (!kinds.empty()) kinds += ", ";
    kinds += kind;
  }
  return kinds;
}

// Why libproxy's answer may not be what the setting meant, from its debugging output: a PAC file
// it could not fetch, or a PAC script's answer it could not read. Both end in a direct connection
// or in fewer proxies, and libproxy says so nowhere else.
std::string lookupNotice(std::string_view debug, const std::vector<std::string>& proxies) {
  bool direct = !proxies.empty() && proxies.front() == "direct://";
  if (debug.find("Unable to download PAC!") != std::string_view::npos && direct) {
    return "the PAC file could not be fetched: connecting directly";
  }
  auto pacAnswer = debugLine(debug, "Pacrunner returned: ");
  if (!pacAnswer) return {};
  std::string kinds = unreadablePacEntries(*pacAnswer);
  if (kinds.empty()) return {};
  return "the PAC script answered with proxies of a kind libproxy cannot read (" + kinds + "), " +
         (direct ? "taken as a direct connection" : "skipped");
}

// libproxy is loaded in the lookup's process alone, and not linked: without it the program still
// runs, with the environment as its only proxy setting.
struct Libproxy {
  using New = void* (*)();
  using Get = char** (*)(void*, const char*);
  void* factory = nullptr;
  Get get = nullptr;
};

std::optional<Libproxy> loadLibproxy() {
  void* library = ::dlopen("libproxy.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  auto create = reinterpret_cast<Libproxy::New>(::dlsym(library, "px_proxy_factory_new"));
  auto get = reinterpret_cast<Libproxy::Get>(::dlsym(library, "px_proxy_factory_get_proxies"));
  if (create == nullptr || get == nullptr) return std::nullopt;
  void* factory = create();
  if (factory == nullptr) return std::nullopt;
  return Libproxy{factory, get};
}

// The lookup's answer as its lines say it; none when the answer did not come whole.
std::optional<SystemProxySetting> readAnswer(std::string_view text) {
  if (!text.ends_with(endLine)) return std::nullopt;
  text.remove_suffix(endLine.size());
  SystemProxySetting setting;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = std::min(text.find('\n', from), text.size());
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    if (line.starts_with(proxyLine)) setting.proxies.emplace_back(line.substr(proxyLine.size()));
    else if (line.starts_with(noticeLine)) setting.notice = line.substr(noticeLine.size());
    else return std::nullopt;
  }
  return setting;
}

std::string lookupLimitText() {
  auto ms = systemProxyLookupLimit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

void setProxyLookupProgram(std::string path) {
  auto& program = lookupProgram();
  std::lock_guard lock(program.mutex);
  program.path = std::move(path);
}

// The link's own file, even once an upgrade has replaced it on disk: the lookup is the same
// version of the program as the link.
void lookUpProxiesWithThisProgram() { setProxyLookupProgram("/proc/self/exe"); }

bool isProxyLookup(std::span<const std::string> args) { return !args.empty() && args[0] == lookupArgument; }

int runProxyLookup(std::span<const std::string> args) {
  if (args.size() != 2) return 2;
  // libproxy tells what a PAC script answered, and that a PAC file could not be fetched, only in
  // its debugging output on standard error: kept in memory here, and read once it has answered.
  ::setenv("_PX_DEBUG", "1", 1);
  FileDescriptor debug(::memfd_create("libproxy-debug", MFD_CLOEXEC));
  if (debug.valid()) ::dup2(debug.get(), STDERR_FILENO);

  std::string answer;
  if (auto px = loadLibproxy()) {
    std::vector<std::string> proxies;
    if (char** named = px->get(px->factory, args[1].c_str())) {
      for (char** p = named; *p != nullptr; ++p) {
        proxies.emplace_back(*p);
        std::free(*p);
      }
      std::free(named);
    }
    if (!proxies.empty() && fromHttpProxyVariable(proxies.front())) proxies.clear();
    for (const auto& proxy : proxies) {
      // A line break inside an address would forge a line of the answer.
      if (proxy.find('\n') == std::string::npos) answer += std::string(proxyLine) + proxy + "\n";
    }
    if (debug.valid()) {
      std::string output(answerLimit, '\0');
      ssize_t n = ::pread(debug.get(), output.data(), output.size(), 0);
      output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (std::string notice = lookupNotice(output, proxies); !notice.empty()) {
        answer += std::string(noticeLine) + notice + "\n";
      }
    }
  } else {
    answer += std::string(noticeLine) + "libproxy could not be loaded\n";
  }
  answer += endLine;
  for (std::string_view left = answer; !left.empty();) {
    ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

SystemProxySetting systemProxies(std::string_view url) {
  if (!hasPlugins()) return {};
  std::string program;
  {
    auto& named = lookupProgram();
    std::lock_guard lock(named.mutex);
    program = named.path;
  }
  // Whatever goes wrong, the lookup counts as no setting, and its notice says why.
  auto none = [](std::string why) { return SystemProxySetting{{}, why + "; taken as no setting"}; };
  if (program.empty()) return none("no program to look it up with");
  std::array<std::string, 2> args{std::string(lookupArgument), std::string(url)};
  auto deadline = std::chrono::steady_clock::now() + systemProxyLookupLimit;
  auto ran = posix::runForAnswer(program, "hv-handler", args, deadline, answerLimit,
                                 [](std::string_view text) { return text.ends_with(endLine); });
  if (!ran) return none("the lookup failed: " + ran.error().message);
  if (ran->tooLong) return none("the lookup's answer was longer than " + std::to_string(answerLimit / 1024) + " KiB");
  if (!ran->whole) return none("the lookup took longer than " + lookupLimitText() + " and was cut off");
  if (auto answer = readAnswer(ran->text)) return *answer;
  if (ran->exited) return none("the lookup ended without an answer (exit status " + std::to_string(ran->status) + ")");
  return none("the lookup ended without an answer");
}

// Negotiate through GSSAPI is not offered here: a proxy that asks only for it is reported as such.
std::unique_ptr<LogonAuthentication> logonAuthentication(std::string_view, std::string_view) { return nullptr; }

}  // namespace hv::platform
