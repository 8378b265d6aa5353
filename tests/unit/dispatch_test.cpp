#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/dispatch.hpp"

namespace hv {
namespace {

using testing::HasSubstr;
using testing::Not;

// The two fixed texts are compared exactly. Only the parser's own errors are checked by prefix.
constexpr const char* expectedHv = "expected hv://<token>";
constexpr const char* missingToken = "missing token (expected hv://<token>)";
constexpr const char* rejected = "";  // the parser refused the link: the text starts with "parse"

struct LinkCase {
  std::string link;
  std::optional<std::string> token;  // the token, or nothing when the link fails
  std::string failure = {};          // the exact failure, or rejected
};

class ParseHvURL : public testing::TestWithParam<LinkCase> {};

// An expected token is compared exactly. A failure is checked either by the "parse \"" prefix or
// against its exact text.
TEST_P(ParseHvURL, TokenOrFailure) {
  const LinkCase& c = GetParam();
  auto token = parseHvURL(c.link);
  if (c.token) {
    ASSERT_TRUE(token.has_value()) << token.error().message;
    EXPECT_EQ(*token, *c.token);
    return;
  }
  // The streamed *token is evaluated only when the assertion fails, which means a token was
  // returned, so the dereference is then valid.
  ASSERT_FALSE(token.has_value()) << "token " << *token;
  if (c.failure == rejected) {
    EXPECT_THAT(token.error().message, testing::StartsWith("parse \""));
  } else {
    EXPECT_EQ(token.error().message, c.failure);
  }
}

// Accepted links: the scheme is matched without regard to case, and user information up to the
// last '@' is dropped. A port stays in the token, and so does a bracketed IPv6 address, with the
// brackets and with %25 decoded to '%'. Path, query and fragment are cut off without being
// checked. Unicode white space is trimmed from both ends once escapes are decoded.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseHvURL,
    testing::Values(
        LinkCase{"hv://abc", "abc"}, LinkCase{"HV://Abc", "Abc"}, LinkCase{"Hv://aBC", "aBC"},
        LinkCase{"hv://user@Abc/", "Abc"}, LinkCase{"hv://u:p%41@x@tok", "tok"},
        LinkCase{"hv://abc:123", "abc:123"}, LinkCase{"hv://abc:", "abc:"},
        LinkCase{"hv://[::1]:80", "[::1]:80"}, LinkCase{"hv://abc[::1]", "[::1]"},
        LinkCase{"hv://a b[::1]", "[::1]"},  // what stands before "[" is dropped unchecked
        LinkCase{"hv://[fe80::1%25en0]", "[fe80::1%en0]"}, LinkCase{"hv://[::ffff:1.2.3.4]", "[::ffff:1.2.3.4]"},
        LinkCase{"hv://[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8]"}, LinkCase{"hv://[::]", "[::]"},
        LinkCase{"hv://%C3%A9", "\xC3\xA9"}, LinkCase{"hv://a%25b", "a%b"},
        LinkCase{"hv://abc/x?y=1#z", "abc"}, LinkCase{"hv://abc?q=%zz", "abc"},  // query not checked
        LinkCase{"hv://abc#", "abc"}, LinkCase{"hv://A-._~!$&'()*+,;=<>\"z", "A-._~!$&'()*+,;=<>\"z"},
        LinkCase{"hv://\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // raw bytes from 0x80 up
        LinkCase{"hv://abc#\x01\x7f", "abc"},                        // control bytes only after "#"
        // White space of the Unicode kind is trimmed at both ends, nothing else.
        LinkCase{"hv://%C2%A0abc%E3%80%80", "abc"}, LinkCase{"hv://%E2%80%80%E2%80%8Aa%C2%A0b%C2%85", "a\xC2\xA0" "b"},
        LinkCase{"hv://%E2%80%A8%E2%80%A9%E2%80%AF%E2%81%9F%E1%9A%80tok", "tok"},
        LinkCase{"hv://%E2%80%8Btok", "\xE2\x80\x8Btok"},  // ZERO WIDTH SPACE is no white space
        // Bytes that are no valid UTF-8 stay as they are, even next to white space.
        LinkCase{"hv://%FF%C2%A0", "\xFF"}, LinkCase{"hv://%C2%A0%C3", "\xC3"}, LinkCase{"hv://%E3%80", "\xE3\x80"}));

// Any scheme other than hv gives expectedHv, and so does text with no scheme. An hv link with an
// empty host gives missingToken, including a host made only of escaped white space.
INSTANTIATE_TEST_SUITE_P(
    Refused, ParseHvURL,
    testing::Values(
        LinkCase{"http://abc", {}, expectedHv}, LinkCase{"", {}, expectedHv}, LinkCase{"abc", {}, expectedHv},
        LinkCase{"a/b:c", {}, expectedHv}, LinkCase{"//abc", {}, expectedHv}, LinkCase{"/hv://abc", {}, expectedHv},
        LinkCase{"hvs://abc", {}, expectedHv}, LinkCase{"h1+.-://abc", {}, expectedHv},
        LinkCase{"hv:abc", {}, missingToken}, LinkCase{"hv://", {}, missingToken}, LinkCase{"hv:/abc", {}, missingToken},
        LinkCase{"hv:///abc", {}, missingToken}, LinkCase{"hv://user@/x", {}, missingToken},
        LinkCase{"hv://%C2%A0%E3%80%80", {}, missingToken}, LinkCase{"hv://?abc", {}, missingToken},
        LinkCase{"hv:", {}, missingToken}));

// Parser errors include a bad port, characters not allowed in a host, and malformed escapes. An
// escape of a plain ASCII character is refused (%41, %7f) although %25 and escapes of bytes from
// 0x80 up are decoded. Brackets must hold a well-formed IPv6 address.
INSTANTIATE_TEST_SUITE_P(
    Rejected, ParseHvURL,
    testing::Values(
        LinkCase{"1hv://x", {}, rejected}, LinkCase{"h v://x", {}, rejected}, LinkCase{":hv//x", {}, rejected},
        LinkCase{":abc", {}, rejected}, LinkCase{"hv://a%zz", {}, rejected},
        LinkCase{"h_v:x", {}, rejected}, LinkCase{"hv://a b", {}, rejected}, LinkCase{"hv://abc:x", {}, rejected},
        LinkCase{"hv://abc:1:x", {}, rejected}, LinkCase{"hv://%41bc", {}, rejected},
        LinkCase{"hv://%7f", {}, rejected}, LinkCase{"hv://%zz", {}, rejected}, LinkCase{"hv://abc%4", {}, rejected},
        LinkCase{"hv://a\\b", {}, rejected}, LinkCase{"hv://a^b", {}, rejected}, LinkCase{"hv://a`b", {}, rejected},
        LinkCase{"hv://a{b}", {}, rejected}, LinkCase{"hv://a|b", {}, rejected},
        LinkCase{"hv://abc\x01", {}, rejected}, LinkCase{"hv://ab\x7f" "c", {}, rejected},
        LinkCase{"hv://a\tb", {}, rejected}, LinkCase{"\nhv://abc", {}, rejected},
        // Brackets hold an IPv6 address and nothing else.
        LinkCase{"hv://[127.0.0.1]", {}, rejected}, LinkCase{"hv://[::1", {}, rejected},
        LinkCase{"hv://[abc]", {}, rejected}, LinkCase{"hv://[]", {}, rejected}, LinkCase{"hv://]x[::1", {}, rejected},
        LinkCase{"hv://[::1]x", {}, rejected}, LinkCase{"hv://[::1]:8a", {}, rejected},
        LinkCase{"hv://[::1]80", {}, rejected}, LinkCase{"hv://[1:2:3:4:5:6:7:8:9]", {}, rejected},
        LinkCase{"hv://[1::2::3]", {}, rejected}, LinkCase{"hv://[12345::]", {}, rejected},
        LinkCase{"hv://[1:2:3:4:5:6:7::8]", {}, rejected}, LinkCase{"hv://[::1.2.3]", {}, rejected},
        LinkCase{"hv://[::01.2.3.4]", {}, rejected}, LinkCase{"hv://[fe80::1%25]", {}, rejected},
        LinkCase{"hv://[fe80::1%25%C3%A9]", {}, rejected}, LinkCase{"hv://[::1%41]", {}, rejected},
        // User information: its own characters only, escapes well formed.
        LinkCase{"hv://us er@abc", {}, rejected}, LinkCase{"hv://u%zz@abc", {}, rejected},
        LinkCase{"hv://\xC3\xA9@abc", {}, rejected},
        // Path and fragment escapes must be well formed.
        LinkCase{"hv://abc/%zz", {}, rejected}, LinkCase{"hv://abc/%4", {}, rejected},
        LinkCase{"hv://abc#%zz", {}, rejected}, LinkCase{"hv:/x%g0", {}, rejected},
        LinkCase{"a/b%zz:c", {}, rejected}));

// Whatever the reason, the text shows the link only with its token masked.
TEST(ParseHvURLMask, FailureNamesTheLinkButNeverItsToken) {
  struct {
    std::string link, shown;
  } cases[] = {
      {"hv://s3cr3t tok", "parse \"hv://***\": "}, {"HV://s3cr3t:x", "parse \"HV://***\": "},
      {"hv://us3r@s3cr3t%41", "parse \"hv://***\": "}, {"hv://s3cr3t/%zz", "parse \"hv://***\": "},
      {"hv:/s3cr3t%zz", "parse \"hv:***\": "}, {"1hv://s3cr3t", "parse \"***\": "},
      {"hv://s3cr3t\x01", "parse \"hv://***\": "}, {"hv://[s3cr3t]", "parse \"hv://***\": "},
  };
  for (const auto& c : cases) {
    auto token = parseHvURL(c.link);
    ASSERT_FALSE(token.has_value()) << c.link;
    EXPECT_THAT(token.error().message, testing::StartsWith(c.shown)) << c.link;
    EXPECT_THAT(token.error().message, Not(HasSubstr("s3cr3t"))) << c.link;
    // The message must run past the masked link, so some reason follows it.
    EXPECT_GT(token.error().message.size(), c.shown.size()) << "no reason given for " << c.link;
  }
}

// Each kind of fault is named in the text: the offending character, the port, IPv6, the escape, or
// a control character.
TEST(ParseHvURLMask, ReasonNamesTheFault) {
  EXPECT_THAT(parseHvURL("hv://a b").error().message, HasSubstr("invalid character \" \" in host name"));
  EXPECT_THAT(parseHvURL("hv://abc:x").error().message, HasSubstr("port"));
  EXPECT_THAT(parseHvURL("hv://[127.0.0.1]").error().message, HasSubstr("IPv6"));
  EXPECT_THAT(parseHvURL("hv://%41bc").error().message, HasSubstr("percent-escape"));
  EXPECT_THAT(parseHvURL("hv://abc\x01").error().message, HasSubstr("control character"));
}

// The set uses std::less<>, so it can be searched with a string_view without building a
// std::string.
TEST(ProtocolTables, ExactContents) {
  EXPECT_EQ(supportedProtocols,
            (std::set<std::string, std::less<>>{"ssh", "sftp", "http", "https", "telnet", "vnc", "rdp"}));
  // The HandleLink cases show these as ftp, smb and nfs, in lower case only.
  EXPECT_EQ(unsupportedProtocols.size(), 3u);
}

// handleLink over doubles of the relay query, the tunnels and the message box.
class HandleLink : public testing::Test {
 protected:
  // One entry for each showDialog call, compared as a whole.
  struct Box {
    std::string title, message;
    dialogKind kind;
    bool operator==(const Box&) const = default;
  };
  // "vnc" records a runNoVNC call, which has no protocol; "tcp" records runGenericTunnel with the
  // protocol it was given.
  struct TunnelCall {
    std::string which, protocol, token;
    bool operator==(const TunnelCall&) const = default;
  };

  // The answers the doubles give. Each test may replace them before calling run.
  Result<std::string> protocol = std::string("ssh");
  Result<int> tunnelResult = 0;
  std::vector<std::string> queried;
  std::vector<TunnelCall> tunnels;
  std::vector<Box> boxes;

  // Connects every operation to a recording double. The SpareRelayPtr the tunnels receive is
  // ignored.
  int run(std::vector<std::string> args) {
    LinkOperations ops{
        .getProtocol = [this](std::string_view token) {
          queried.emplace_back(token);
          return protocol;
        },
        .runNoVNC = [this](std::string_view token, const SpareRelayPtr&) {
          tunnels.push_back({"vnc", "", std::string(token)});
          return tunnelResult;
        },
        .runGenericTunnel = [this](std::string_view p, std::string_view token, const SpareRelayPtr&) {
          tunnels.push_back({"tcp", std::string(p), std::string(token)});
          return tunnelResult;
        },
        .showDialog = [this](std::string_view title, std::string_view message, dialogKind kind) {
          boxes.push_back({std::string(title), std::string(message), kind});
        },
    };
    return handleLink(args, ops);
  }

  std::vector<Box> errorBox(std::string title, std::string message) {
    return {Box{std::move(title), std::move(message), dialogKind::error}};
  }
};

TEST_F(HandleLink, NoArgumentShowsUsage) {
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(boxes, errorBox("Invalid Invocation", "Usage: hv-handler \"hv://<access-token>\""));
  // Without a link, the relay is never asked for a protocol.
  EXPECT_TRUE(queried.empty());
}

TEST_F(HandleLink, OnlyTheFirstArgumentCounts) {
  // Later arguments, flags included, are ignored.
  EXPECT_EQ(run({"hv://tok", "hv://other", "--flag"}), 0);
  EXPECT_EQ(queried, std::vector<std::string>{"tok"});
  EXPECT_EQ(tunnels, (std::vector<TunnelCall>{{"tcp", "ssh", "tok"}}));
  EXPECT_TRUE(boxes.empty());
}

// The box shows the parser's own text for the same link, and no protocol query is made.
TEST_F(HandleLink, RejectedLinkShowsTheParserText) {
  EXPECT_EQ(run({"hv://a b"}), 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Invalid URL");
  EXPECT_EQ(boxes[0].message, parseHvURL("hv://a b").error().message);
  EXPECT_EQ(boxes[0].kind, dialogKind::error);
  EXPECT_TRUE(queried.empty());

  boxes.clear();
  run({"http://abc"});
  EXPECT_EQ(boxes, errorBox("Invalid URL", "expected hv://<token>"));
  boxes.clear();
  run({"hv:abc"});
  EXPECT_EQ(boxes, errorBox("Invalid URL", "missing token (expected hv://<token>)"));
  EXPECT_TRUE(queried.empty());
}

// The query's error is shown as it is, and no tunnel runs.
TEST_F(HandleLink, QueryFailureShowsItsTextNotTheToken) {
  protocol = fail("TLS connect failed: connection refused");
  EXPECT_EQ(run({"hv://tok"}), 0);
  EXPECT_EQ(boxes, errorBox("Error getting protocol for token", "TLS connect failed: connection refused"));
  EXPECT_TRUE(tunnels.empty());
}

// Protocol names are matched exactly, with case and spaces counting. Only lower-case ftp, smb and
// nfs get their own message. Every other unknown answer, empty included, is quoted as it was
// received.
TEST_F(HandleLink, RefusedAndUnknownProtocols) {
  struct {
    std::string answer, title, message;
  } cases[] = {
      {"ftp", "Protocol Not Supported", "FTP is not supported through this tunnel. Use SFTP instead."},
      {"smb", "Protocol Not Supported", "SMB/CIFS requires a full VPN and is not supported over this TCP tunnel."},
      {"nfs", "Protocol Not Supported", "NFS requires a layer-3 VPN and cannot be used with this tunnel."},
      {"VNC", "Unknown Protocol", "Protocol 'VNC' is not recognized."},
      {"Ssh", "Unknown Protocol", "Protocol 'Ssh' is not recognized."},
      {"", "Unknown Protocol", "Protocol '' is not recognized."},
      {"ssh ", "Unknown Protocol", "Protocol 'ssh ' is not recognized."},
      {"FTP", "Unknown Protocol", "Protocol 'FTP' is not recognized."},
  };
  for (const auto& c : cases) {
    boxes.clear();
    protocol = c.answer;
    EXPECT_EQ(run({"hv://tok"}), 0);
    EXPECT_EQ(boxes, errorBox(c.title, c.message)) << c.answer;
  }
  EXPECT_TRUE(tunnels.empty());
}

// The escaped no-break space is trimmed, so each tunnel receives "tok". vnc goes to runNoVNC and
// every other granted protocol goes to the generic tunnel under its own name.
TEST_F(HandleLink, GrantedProtocolsGoToTheirTunnel) {
  for (std::string p : {"vnc", "rdp", "ssh", "sftp", "http", "https", "telnet"}) {
    tunnels.clear();
    protocol = p;
    EXPECT_EQ(run({"hv://%C2%A0tok"}), 0);
    TunnelCall expected = p == "vnc" ? TunnelCall{"vnc", "", "tok"} : TunnelCall{"tcp", p, "tok"};
    EXPECT_EQ(tunnels, std::vector<TunnelCall>{expected}) << p;
  }
  EXPECT_TRUE(boxes.empty());
}

// A noVNC failure is titled "VNC Error" and a generic tunnel failure "Tunnel Error". Both show the
// tunnel's text unchanged, and run still returns 0.
TEST_F(HandleLink, TunnelFailuresShowTheirText) {
  tunnelResult = fail("failed to open browser for noVNC: start \"xdg-open\": not found");
  protocol = std::string("vnc");
  EXPECT_EQ(run({"hv://tok"}), 0);
  EXPECT_EQ(boxes, errorBox("VNC Error", "failed to open browser for noVNC: start \"xdg-open\": not found"));

  boxes.clear();
  tunnelResult = fail("failed to launch client: start \"xfreerdp\": not found");
  protocol = std::string("rdp");
  EXPECT_EQ(run({"hv://tok"}), 0);
  EXPECT_EQ(boxes, errorBox("Tunnel Error", "failed to launch client: start \"xfreerdp\": not found"));
}

}  // namespace
}  // namespace hv
