// The desktop's proxy setting, looked up in a process of its own that is killed at the lookup's
// limit: stand-in lookup programs that answer, fail, hang or say too much, and the built program
// running libproxy over PAC files.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/proxy.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ElementsAre;
using testing::IsEmpty;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Whether process `pid` has gone, reaped or a zombie left to init, within a moment: a process
// killed by a signal someone else sent takes a little while to end.
bool gone(const std::string& pid) {
  if (pid.empty()) return false;
  for (auto until = Clock::now() + 1s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
  }
  return false;
}

TEST(ProxyLookup, TheLookupsProcessIsHeldToItsLimit) {
  const std::string cutOff = "the lookup took longer than 2 s and was cut off; taken as no setting";
  struct Case {
    const char* what;
    std::string script;  // the lookup program's body; it notes its id and its child's in the files named
    std::vector<std::string> proxies;
    std::string notice;
  };
  const Case cases[] = {
      {"an answer", "printf 'proxy http://proxy.corp:3128\\nproxy direct://\\nend\\n'",
       {"http://proxy.corp:3128", "direct://"}, ""},
      {"an answer with a notice", "printf 'proxy direct://\\nnotice the PAC said so\\nend\\n'", {"direct://"},
       "the PAC said so"},
      {"no proxy at all", "printf 'end\\n'", {}, ""},
      {"a lookup that hangs", "sleep 30", {}, cutOff},
      {"a lookup whose child hangs, holding the answer's pipe", "sleep 30 & echo $! > \"$1.child\"; wait", {}, cutOff},
      {"a lookup that answers and then hangs: the answer counts",
       "printf 'proxy http://proxy.corp:3128\\nend\\n'; sleep 30", {"http://proxy.corp:3128"}, ""},
      {"a lookup that fails", "exit 3", {}, "the lookup ended without an answer (exit status 3); taken as no setting"},
      {"half an answer", "printf 'proxy http://proxy.corp:3128\\n'",
       {}, "the lookup ended without an answer (exit status 0); taken as no setting"},
      {"an answer it cannot have meant", "printf 'proxy http://a:1\\nsomething else\\nend\\n'",
       {}, "the lookup ended without an answer (exit status 0); taken as no setting"},
      {"an answer without end", "yes 'proxy http://proxy.corp:3128'", {},
       "the lookup's answer was longer than 64 KiB; taken as no setting"},
  };
  test::TempDir dir("hv-proxy-lookup");
  const std::string program = dir.path() + "/lookup";
  const std::string ids = dir.path() + "/ids";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((ids + ".child").c_str());
    // "$1" is the lookup's own first argument; the ids file is found from it by the script.
    test::writeScript(program, "#!/bin/sh\nset -- '" + ids + "'\necho $$ > \"$1\"\n" + c.script + "\n");
    setProxyLookupProgram(program);
    auto started = Clock::now();
    auto setting = systemProxies("https://relay.example.net:5003/");
    auto took = Clock::now() - started;
    EXPECT_EQ(setting.proxies, c.proxies);
    EXPECT_EQ(setting.notice, c.notice);
    // Nothing waits past the limit, and nothing of the lookup outlives it.
    EXPECT_LT(took, systemProxyLookupLimit + 1s);
    EXPECT_TRUE(gone(readFile(ids))) << readFile(ids);
    if (std::string child = readFile(ids + ".child"); !child.empty()) {
      EXPECT_TRUE(gone(child)) << child;
    }
  }
  setProxyLookupProgram("");
  EXPECT_EQ(systemProxies("https://relay.example.net:5003/").notice,
            "no program to look it up with; taken as no setting");
}

// The built program as its own lookup, libproxy reading a PAC file as http_proxy="pac+file://..."
// names it when no desktop has a setting.
TEST(ProxyLookup, TheProgramLooksTheSettingUpThroughLibproxy) {
  struct Case {
    const char* what;
    std::string answer;  // what FindProxyForURL returns
    std::vector<std::string> proxies;
    std::string notice;
  };
  const Case cases[] = {
      {"proxies of every kind it reads", "PROXY 127.0.0.1:3128; SOCKS 127.0.0.1:1080; DIRECT",
       {"http://127.0.0.1:3128", "socks://127.0.0.1:1080", "direct://"}, ""},
      {"an entry it cannot read is skipped, and said", "HTTPS 127.0.0.1:1; PROXY 127.0.0.1:3128",
       {"http://127.0.0.1:3128"}, "the PAC script answered with proxies of a kind libproxy cannot read (\"HTTPS\"), skipped"},
      {"nothing it can read is a direct connection, and said", "HTTPS user:secret@127.0.0.1:1; QUIC q:1; HTTPS h:2",
       {"direct://"},
       "the PAC script answered with proxies of a kind libproxy cannot read (\"HTTPS\", \"QUIC\"), taken as a direct "
       "connection"},
  };
  test::TempDir dir("hv-pac");
  const std::string pac = dir.path() + "/proxy.pac";
  setProxyLookupProgram(test::handlerExe());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(pac) << "function FindProxyForURL(url, host) { return \"" << c.answer << "\"; }\n";
    ::setenv("http_proxy", ("pac+file://" + pac).c_str(), 1);
    auto setting = systemProxies("https://relay.example.net:5003/");
    ::unsetenv("http_proxy");
    EXPECT_EQ(setting.proxies, c.proxies);
    EXPECT_EQ(setting.notice, c.notice);
    EXPECT_THAT(setting.notice, testing::Not(testing::HasSubstr("secret")));
  }
  setProxyLookupProgram("");
}

}  // namespace
}  // namespace hv::platform
