// The program's relay connections against the stand-in's two endpoints: certificate checks, the
// two attempts per endpoint, and failover that later connections of the same process remember.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/handler_run.hpp"
#include "support/relay_standin.hpp"

namespace hv::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

const std::string ftpRefused = "FTP is not supported through this tunnel. Use SFTP instead.";

// The query's dial tries a failing endpoint twice; the spare dialed alongside it adds at most one
// attempt, and none when the query has given up on the endpoint first.
const auto attemptsOfQueryAndSpare = testing::AllOf(testing::Ge(2u), testing::Le(3u));


// How an endpoint fails, as the stand-in plays it.
struct Breakage {
  std::string what;
  std::optional<ServerCert> cert;   // presents this certificate
  std::string fault;                // or plays this fault ("refuse", "stall-tls")
  std::string seen;                 // the event each attempt leaves, empty when none is seen
};

const std::vector<Breakage> breakages = {
    {"refuses connections", std::nullopt, "refuse", ""},
    {"has a certificate for another host", ServerCert::wrongHost, "", "tls-fail"},
    {"has an expired certificate", ServerCert::expired, "", "tls-fail"},
    {"has a certificate from an untrusted CA", ServerCert::untrusted, "", "tls-fail"},
    {"never finishes the TLS handshake", std::nullopt, "stall-tls", "stall"},
};

void breakEndpoint(StandinConfig& config, const std::string& endpoint, const Breakage& how) {
  if (how.cert) config.certs[endpoint] = *how.cert;
  if (!how.fault.empty()) config.faults.push_back(endpoint + ":" + how.fault);
}

TEST(RelayFailover, BothEndpointsFailingGivesUnableToConnectAfterTwoAttemptsEach) {
  for (const auto& how : breakages) {
    SCOPED_TRACE("both endpoints: " + how.what);
    StandinConfig config{.tokens = {"abc=ftp"}};
    breakEndpoint(config, "primary", how);
    breakEndpoint(config, "fallback", how);
    RelayStandin relay(config);
    ASSERT_TRUE(relay.start());
    HandlerRun run = runHandler({"hv://abc"}, relay.handlerEnvironment());
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Error getting protocol for token", "unable to connect (no proxy set)")));
    EXPECT_THAT(run.logs, Contains(testing::EndsWith(": TLS connect failed: unable to connect (no proxy set)")));
    if (!how.seen.empty()) {
      auto primaryAccepts = relay.settledCount("primary accept");
      EXPECT_THAT(primaryAccepts, attemptsOfQueryAndSpare);
      EXPECT_EQ(relay.settledCount("primary " + how.seen), primaryAccepts);
      auto fallbackAccepts = relay.settledCount("fallback accept");
      EXPECT_THAT(fallbackAccepts, attemptsOfQueryAndSpare);
      EXPECT_EQ(relay.settledCount("fallback " + how.seen), fallbackAccepts);
    }
    EXPECT_EQ(relay.settledCount("primary query"), 0u);
    EXPECT_EQ(relay.settledCount("fallback query"), 0u);
  }
}

TEST(RelayFailover, QueryGoesToTheFallbackWhenThePrimaryFails) {
  for (const auto& how : breakages) {
    SCOPED_TRACE("primary " + how.what);
    StandinConfig config{.tokens = {"abc=ftp"}};
    breakEndpoint(config, "primary", how);
    RelayStandin relay(config);
    ASSERT_TRUE(relay.start());
    HandlerRun run = runHandler({"hv://abc"}, relay.handlerEnvironment());
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported", ftpRefused)));
    if (how.seen.empty()) {
      EXPECT_EQ(relay.settledCount("primary accept"), 0u);
    } else {
      EXPECT_THAT(relay.settledCount("primary accept"), attemptsOfQueryAndSpare);
    }
    EXPECT_EQ(relay.settledCount("primary query"), 0u);
    // The fallback is an IP address: no server name is sent for it.
    EXPECT_TRUE(relay.waitFor("fallback tls-ok sni=- "));
    EXPECT_TRUE(relay.waitFor("fallback query token=abc answer=ftp"));
  }
}

TEST(RelayFailover, HealthyPrimaryIsUsedAloneWithItsName) {
  RelayStandin relay({.tokens = {"abc=ftp"}});
  ASSERT_TRUE(relay.start());
  HandlerRun run = runHandler({"hv://abc"}, relay.handlerEnvironment());
  expectNormalEnd(run);
  EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported", ftpRefused)));
  // The query's connection and the one dialed ahead for the tunnel, closed unused.
  EXPECT_EQ(relay.settledCount("primary accept"), 2u);
  EXPECT_TRUE(relay.waitFor("primary tls-ok sni=localhost "));
  EXPECT_EQ(relay.settledCount("fallback"), 0u);
}

// OpenSSL's name for a CA certificate in a hashed directory: the subject's hash, ".0".
std::string hashedName(const std::string& pemFile) {
  FILE* in = std::fopen(pemFile.c_str(), "r");
  if (in == nullptr) return "";
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (cert == nullptr) return "";
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

// The system's trust store as a distribution lays it out: a hashed directory, found without
// reading the bundle file, and the bundle when it is named. The bundle named by default is the
// machine's own, which does not hold the test CA.
TEST(RelayTrust, HashedDirectoryOrNamedBundle) {
  RelayStandin relay({.tokens = {"abc=ftp"}});
  ASSERT_TRUE(relay.start());
  const std::string ca = relay.handlerEnvironment().set.at("SSL_CERT_FILE");
  TempDir hashed("hv-trust-hashed"), empty("hv-trust-empty");
  const std::string link = hashed.path() + "/" + hashedName(ca);
  ASSERT_EQ(::symlink(ca.c_str(), link.c_str()), 0) << link;

  struct Case {
    const char* what;
    std::string dir;
    bool fileNamed;
    bool trusted;
  };
  const Case cases[] = {
      {"the CA in the hashed directory, no bundle named", hashed.path(), false, true},
      {"a bundle named, an empty directory", empty.path(), true, true},
      {"neither: the machine's default bundle", empty.path(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Environment env = relay.handlerEnvironment();
    env.set["SSL_CERT_DIR"] = c.dir;
    std::erase(env.unset, "SSL_CERT_DIR");
    if (!c.fileNamed) {
      env.set.erase("SSL_CERT_FILE");
      env.unset.push_back("SSL_CERT_FILE");
    }
    HandlerRun run = runHandler({"hv://abc"}, env);
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(c.trusted ? errorBox("Protocol Not Supported", ftpRefused)
                                                 : errorBox("Error getting protocol for token", "unable to connect (no proxy set)")));
  }
}

// Plays the user's SSH client, opened by the program through xdg-open: connects to the tunnel's
// loopback port, sends "ping", reads the echo and hangs up, noting what it saw in `log`.
std::string clientScript(const std::string& log) {
  return "#!/bin/bash\n"
         "url=\"$1\"\n"
         "rest=\"${url#*://}\"\n"
         "{\n"
         "  echo \"url=$url\"\n"
         "  exec 3<>\"/dev/tcp/${rest%:*}/${rest##*:}\" || exit 1\n"
         "  printf ping >&3\n"
         "  echo \"reply=$(head -c 4 <&3)\"\n"
         "  exec 3>&-\n"
         "} >>'" + log + "' 2>&1\n";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tunnel connection of the same process goes straight to the fallback: the primary sees no
// new attempt after the query.
TEST(RelayFailover, TunnelFollowsTheQueryToTheFallback) {
  for (const auto& how : {breakages[0], breakages[1]}) {
    SCOPED_TRACE("primary " + how.what);
    TempDir desktop("hv-desktop");
    const std::string log = desktop.path() + "/client.log";
    writeScript(desktop.path() + "/xdg-open", clientScript(log));

    StandinConfig config{.tokens = {"abc=ssh,target=echo"}};
    breakEndpoint(config, "primary", how);
    RelayStandin relay(config);
    ASSERT_TRUE(relay.start());
    Environment env = relay.handlerEnvironment();
    env.pathFirst.push_back(desktop.path());
    env.set["TMPDIR"] = desktop.path();
    HandlerRun run = runHandler({"hv://abc"}, env);
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, IsEmpty());

    EXPECT_TRUE(relay.waitFor("fallback query token=abc answer=ssh"));
    EXPECT_TRUE(relay.waitFor("fallback tunnel token=abc target=echo"));
    auto end = relay.waitFor("fallback tunnel-end");
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, "fallback tunnel-end to-target=4 from-target=4");
    // The query's, the tunnel's dialed alongside it, and perhaps a spare for a later connection:
    // once given up on, the primary is not tried again.
    EXPECT_THAT(relay.settledCount("fallback accept"), testing::AllOf(testing::Ge(2u), testing::Le(3u)));
    if (how.seen.empty()) {
      EXPECT_EQ(relay.settledCount("primary accept"), 0u);
    } else {
      EXPECT_THAT(relay.settledCount("primary accept"), attemptsOfQueryAndSpare);
    }
    EXPECT_EQ(relay.settledCount("primary query"), 0u);
    EXPECT_EQ(relay.settledCount("primary tunnel"), 0u);

    std::string seen = readFile(log);
    EXPECT_THAT(seen, testing::ContainsRegex("url=ssh://127\\.0\\.0\\.1:[0-9]+\n"));
    EXPECT_THAT(seen, HasSubstr("reply=ping\n"));
  }
}

}  // namespace
}  // namespace hv::test
