// The built program against the relay stand-in: from the command line to the relay's answer, and
// the one message box each ending shows. Headless, so every box is one line on standard error.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/handler_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/relay_standin.hpp"

namespace hv::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;


TEST(LinkIntake, NoArgumentShowsUsageWithoutAskingTheRelay) {
  RelayStandin relay({.tokens = {"abc=ftp"}});
  ASSERT_TRUE(relay.start());
  HandlerRun run = runHandler({}, relay.handlerEnvironment());
  expectNormalEnd(run);
  EXPECT_THAT(run.boxes, ElementsAre(errorBox("Invalid Invocation", "Usage: hv-handler \"hv://<access-token>\"")));
  EXPECT_EQ(relay.settledCount(""), 0u);
}

TEST(LinkIntake, OnlyTheFirstArgumentIsUsed) {
  RelayStandin relay({.tokens = {"first=ftp", "second=smb"}});
  ASSERT_TRUE(relay.start());
  HandlerRun run = runHandler({"hv://first", "hv://second"}, relay.handlerEnvironment());
  expectNormalEnd(run);
  EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported",
                                              "FTP is not supported through this tunnel. Use SFTP instead.")));
  EXPECT_TRUE(relay.waitFor("primary query token=first answer=ftp"));
  EXPECT_EQ(relay.settledCount("primary query token=second"), 0u);
}

// Links the program refuses before it speaks to the relay: one for each text the box can have (the
// parser's table in tests/unit/dispatch_test.cpp holds every other link). An empty text means the
// URI parser's own wording, which only has to name the link and the reason. The empty argument is
// a link as well, not a missing one.
TEST(LinkIntake, RejectedLinksShowInvalidURLWithoutAskingTheRelay) {
  struct Case {
    std::string link;
    std::string text;
  };
  const std::string notHv = "expected hv://<token>";
  const std::string noToken = "missing token (expected hv://<token>)";
  const std::vector<Case> cases = {{"", notHv}, {"hv:abc", noToken}, {"hv://a b", ""}};
  RelayStandin relay({.tokens = {"abc=ftp"}});
  ASSERT_TRUE(relay.start());
  for (const auto& c : cases) {
    SCOPED_TRACE("link '" + c.link + "'");
    HandlerRun run = runHandler({c.link}, relay.handlerEnvironment());
    expectNormalEnd(run);
    ASSERT_EQ(run.boxes.size(), 1u) << run.result.err;
    if (c.text.empty()) {
      EXPECT_THAT(run.boxes[0], testing::StartsWith("error: Invalid URL: "));
      EXPECT_GT(run.boxes[0].size(), std::string("error: Invalid URL: ").size());
    } else {
      EXPECT_EQ(run.boxes[0], errorBox("Invalid URL", c.text));
    }
  }
  EXPECT_EQ(relay.settledCount(""), 0u) << "a rejected link reached the relay";
}

// The parser's error names the link, but the token in it is an access credential.
TEST(LinkIntake, InvalidURLNeverShowsTheToken) {
  const std::string secret = "s3cr3tT0ken";
  RelayStandin relay;
  ASSERT_TRUE(relay.start());
  for (const std::string& link : {"hv://" + secret + " x", "hv://" + secret + ":x", "hv://%41" + secret,
                                  "hv://user@" + secret + "^", "hv://" + secret + "/%zz", "1hv://" + secret}) {
    SCOPED_TRACE("link '" + link + "'");
    HandlerRun run = runHandler({link}, relay.handlerEnvironment());
    expectNormalEnd(run);
    ASSERT_EQ(run.boxes.size(), 1u) << run.result.err;
    EXPECT_THAT(run.boxes[0], testing::StartsWith("error: Invalid URL: "));
    EXPECT_EQ(run.result.err.find(secret), std::string::npos) << run.result.err;
  }
}

// Every local user can read a process's command line: once the program has taken the link, its
// token is gone from there, while the program still asks the relay with it. A box tool standing
// in for zenity reads the program's command line while the box is open.
TEST(LinkIntake, TokenLeavesTheCommandLine) {
  const std::string secret = "s3cr3tT0ken";
  RelayStandin relay({.tokens = {secret + "=ftp"}});
  ASSERT_TRUE(relay.start());
  TempDir dir;
  writeScript(dir.path() + "/zenity",
              "#!/bin/sh\ntr '\\000' '\\n' < /proc/$PPID/cmdline > '" + dir.path() + "/cmdline'\n");
  Environment env = relay.handlerEnvironment();
  std::erase(env.unset, "DISPLAY");
  env.set["DISPLAY"] = ":97";
  env.pathFirst.push_back(dir.path());
  HandlerRun run = runHandler({"hv://" + secret, "hv://" + secret + "-second"}, env);
  expectNormalEnd(run);
  EXPECT_TRUE(relay.waitFor("primary query token=" + secret + " answer=ftp"));
  std::ifstream file(dir.path() + "/cmdline");
  std::string shown((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_THAT(shown, testing::StartsWith(handlerExe() + "\n")) << "the box tool did not run";
  EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  EXPECT_EQ(shown.find("hv:"), std::string::npos) << shown;
}

// What the relay receives as the token, byte for byte (the stand-in writes odd bytes as %XX).
TEST(LinkIntake, TokenReachesTheRelayAsTakenFromTheLink) {
  struct Case {
    std::string link;
    std::string token;  // as granted to the stand-in
    std::string shown;  // as the stand-in's event line shows it
  };
  const std::vector<Case> cases = {
      {"HV://Abc", "Abc", "Abc"},
      {"hv://user@Abc/", "Abc", "Abc"},
      {"hv://abc:123", "abc:123", "abc:123"},
      {"hv://abc/x?y=1#z", "abc", "abc"},
      {"hv://[::1]:80", "[::1]:80", "[::1]:80"},
      {"hv://abc[::1]", "[::1]", "[::1]"},
      {"hv://%C3%A9", "\xC3\xA9", "%C3%A9"},
      {"hv://%C2%A0tok%E2%80%83", "tok", "tok"},  // no-break space and em space trimmed
      {"hv://%FF%FE", "\xFF\xFE", "%FF%FE"},      // not UTF-8, kept as it is
  };
  StandinConfig config;
  for (const auto& c : cases) config.tokens.push_back(c.token + "=ftp");
  RelayStandin relay(config);
  ASSERT_TRUE(relay.start());
  for (const auto& c : cases) {
    SCOPED_TRACE("link '" + c.link + "'");
    HandlerRun run = runHandler({c.link}, relay.handlerEnvironment());
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported",
                                                "FTP is not supported through this tunnel. Use SFTP instead.")));
  }
  auto events = relay.events();
  for (const auto& c : cases) {
    EXPECT_THAT(events, testing::Contains("primary query token=" + c.shown + " answer=ftp")) << c.link;
  }
}

// The relay's answer decides the box; names match exactly, letter case included.
TEST(LinkIntake, RefusedAndUnknownProtocols) {
  struct Case {
    std::string answer;
    std::string caption;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ftp", "Protocol Not Supported", "FTP is not supported through this tunnel. Use SFTP instead."},
      {"smb", "Protocol Not Supported", "SMB/CIFS requires a full VPN and is not supported over this TCP tunnel."},
      {"nfs", "Protocol Not Supported", "NFS requires a layer-3 VPN and cannot be used with this tunnel."},
      {"VNC", "Unknown Protocol", "Protocol 'VNC' is not recognized."},
      {"Ssh", "Unknown Protocol", "Protocol 'Ssh' is not recognized."},
      {"FTP", "Unknown Protocol", "Protocol 'FTP' is not recognized."},
      {"ssh ", "Unknown Protocol", "Protocol 'ssh ' is not recognized."},
      {"", "Unknown Protocol", "Protocol '' is not recognized."},
      {"gopher", "Unknown Protocol", "Protocol 'gopher' is not recognized."},
  };
  StandinConfig config;
  for (std::size_t i = 0; i < cases.size(); ++i) config.tokens.push_back("t" + std::to_string(i) + "=" + cases[i].answer);
  RelayStandin relay(config);
  ASSERT_TRUE(relay.start());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("answer '" + cases[i].answer + "'");
    HandlerRun run = runHandler({"hv://t" + std::to_string(i)}, relay.handlerEnvironment());
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox(cases[i].caption, cases[i].text)));
  }
  // The query connection, and the one dialed alongside it for the tunnel, are closed properly
  // each time: the relay sees a close-notify on each, nothing but the query ever arrives on the
  // first, and nothing at all on the second.
  EXPECT_EQ(relay.settledCount("primary tls-ok sni=localhost"), 2 * cases.size());
  EXPECT_EQ(relay.settledCount("primary close-notify"), 2 * cases.size());
  EXPECT_EQ(relay.settledCount("primary after-answer"), 0u);
  EXPECT_EQ(relay.settledCount("primary tunnel "), 0u);
}

TEST(LinkIntake, AnswerIsTakenWhateverItsFrameTypeAndDelay) {
  RelayStandin relay({.tokens = {"abc=nfs"}, .faults = {"primary:answer-type=7", "primary:answer-delay-ms=1500"}});
  ASSERT_TRUE(relay.start());
  HandlerRun run = runHandler({"hv://abc"}, relay.handlerEnvironment());
  expectNormalEnd(run);
  EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported",
                                              "NFS requires a layer-3 VPN and cannot be used with this tunnel.")));
}

// A relay that ends the query's connection early: the box shows the reading error, never the token.
TEST(LinkIntake, QueryFailuresShowTheReadError) {
  struct Case {
    std::string what;
    std::vector<std::string> faults;
    std::string token;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"closes without answering", {"primary:close-query"}, "abc", "EOF"},
      {"does not know the token", {}, "unknown", "EOF"},
      {"closes after 2 header bytes", {"primary:answer-header-bytes=2"}, "abc", "unexpected EOF"},
      {"closes inside the payload", {"primary:answer-header-bytes=4"}, "abc", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("relay " + c.what);
    RelayStandin relay({.tokens = {"abc=ssh"}, .faults = c.faults});
    ASSERT_TRUE(relay.start());
    HandlerRun run = runHandler({"hv://" + c.token}, relay.handlerEnvironment());
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Error getting protocol for token", c.text)));
    EXPECT_TRUE(relay.waitFor("primary query token=" + c.token));
    EXPECT_EQ(relay.settledCount("fallback"), 0u) << "a failed query is not retried elsewhere";
  }
}

}  // namespace
}  // namespace hv::test
