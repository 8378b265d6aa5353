#include "platform/proxy.hpp"

#include <dlfcn.h>
#include <glob.h>

#include <cstdlib>
#include <mutex>

namespace hv::platform {
namespace {

// libproxy reads the desktop's proxy settings (GNOME, KDE, with their PAC files) through plugins
// the user's system may or may not have. It is loaded when present, not linked: without it the
// program still runs, with the environment as its only proxy setting.
struct Libproxy {
  using New = void* (*)();
  using Get = char** (*)(void*, const char*);
  void* factory = nullptr;
  Get get = nullptr;
  std::mutex mutex;  // a factory serves one caller at a time
};

// Whether libproxy could say more than the environment, which the caller has read already: only
// its plugins read a desktop's setting (GNOME, KDE, PAC). Without them it is not loaded at all, as
// it brings the shared C++ runtime along, some 2 MiB of resident memory in every process.
bool hasPlugins() {
  for (const char* pattern : {"/usr/lib/*/libproxy/*/modules/*.so", "/usr/lib*/libproxy/*/modules/*.so"}) {
    glob_t found{};
    bool any = ::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    ::globfree(&found);
    if (any) return true;
  }
  return false;
}

Libproxy* libproxy() {
  static Libproxy* loaded = []() -> Libproxy* {
    if (!hasPlugins()) return nullptr;
    void* library = ::dlopen("libproxy.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    auto create = reinterpret_cast<Libproxy::New>(::dlsym(library, "px_proxy_factory_new"));
    auto get = reinterpret_cast<Libproxy::Get>(::dlsym(library, "px_proxy_factory_get_proxies"));
    if (create == nullptr || get == nullptr) return nullptr;
    void* factory = create();
    if (factory == nullptr) return nullptr;
    // Kept for the life of the process, as is the library.
    auto* made = new Libproxy;
    made->factory = factory;
    made->get = get;
    return made;
  }();
  return loaded;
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

}  // namespace

std::vector<std::string> systemProxies(std::string_view url) {
  Libproxy* px = libproxy();
  if (px == nullptr) return {};
  std::lock_guard lock(px->mutex);
  std::string text(url);
  char** proxies = px->get(px->factory, text.c_str());
  std::vector<std::string> out;
  if (proxies == nullptr) return out;
  for (char** p = proxies; *p != nullptr; ++p) {
    out.emplace_back(*p);
    std::free(*p);
  }
  std::free(proxies);
  if (!out.empty() && fromHttpProxyVariable(out.front())) return {};
  return out;
}

// Negotiate through GSSAPI is not offered here: a proxy that asks only for it is reported as such.
std::unique_ptr<LogonAuthentication> logonAuthentication(std::string_view, std::string_view) { return nullptr; }

}  // namespace hv::platform
