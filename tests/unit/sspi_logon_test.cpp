// Authentication to a proxy with the user's logon over a scripted SSPI: the token rounds of NTLM
// and Negotiate, a logon that cannot be used, a proxy token the package refuses, tokens that need
// completing, and the release of every buffer, context and credentials handle. The scripted SSPI
// answers as the Negotiate and NTLM packages document, and flags every call made out of turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/sspi_logon.hpp"

namespace hv::platform {
namespace {

// The Windows test program has no gmock: lists are compared as text.
std::string joined(const std::vector<std::string>& items) {
  // Builds "a; b; c" from the list, so an empty list gives an empty string and comparing with ""
  // passes only when nothing was recorded.
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : "; ") + item;
  return text;
}

// Failure statuses the script returns to drive the error paths; describe turns each into the hex
// text the expected error messages contain.
constexpr sspi::Status noCredentials = static_cast<sspi::Status>(0x8009030Eu);  // SEC_E_NO_CREDENTIALS
constexpr sspi::Status targetUnknown = static_cast<sspi::Status>(0x80090303u);  // SEC_E_TARGET_UNKNOWN
constexpr sspi::Status invalidToken = static_cast<sspi::Status>(0x80090308u);   // SEC_E_INVALID_TOKEN

// Handle values the script hands out; every later call checks the handle it is given against
// these, so a handle the logon made up or mixed up becomes a fault.
constexpr std::uintptr_t credentialsId = 0x7c;
constexpr std::uintptr_t contextId = 0x4e;

// One InitializeSecurityContext call as the package answers it.
struct Round {
  std::string expectedInput;  // the proxy's token the call must be given; empty: none at all
  // Decides both what the call returns and, on a first call, whether a context is created: only a
  // status that is not failed creates one.
  sspi::Status status;
  std::string output;       // the token the package makes
  bool allocates = true;    // the package hands out a buffer (even an empty one)
};

// Plays the rounds in order, records each call by name in calls, and adds a fault for any call
// with a wrong handle, argument or order. Every table() lambda captures this, so the object must
// outlive the SspiLogon built from that table.
class ScriptedSspi {
 public:
  // Anything other than ok leaves the credentials unset and credentialsLive_ false, so every later
  // call that uses them is flagged.
  sspi::Status acquireStatus = sspi::ok;
  std::vector<Round> rounds;
  std::vector<std::string> calls;   // each call, in order
  std::vector<std::string> faults;  // calls out of turn

  LogonSspiCalls table() {
    LogonSspiCalls t;
    t.acquireCredentials = [this](const std::string& package, std::uint32_t use, const void* authData,
                                  sspi::Handle& credentials) {
      // A null authData is recorded as " logon"; every case expects "outbound logon".
      calls.push_back("AcquireCredentialsHandle " + package + (use == sspi::credentialsOutbound ? " outbound" : " inbound") +
                      (authData == nullptr ? " logon" : " given credentials"));
      if (acquireStatus == sspi::ok) {
        credentials = {credentialsId, 1};
        credentialsLive_ = true;
      }
      return acquireStatus;
    };
    t.initialize = [this](sspi::Handle& credentials, sspi::Handle* context, const std::string& target,
                          std::uint32_t request, std::span<sspi::Buffer> input, sspi::Handle& newContext,
                          sspi::Buffer& output) { return initialize(credentials, context, target, request, input, newContext, output); };
    // Completion upper-cases the bytes in place so a completed token can be told apart: "type-1"
    // leaves as "TYPE-1" in the completion case.
    t.completeToken = [this](sspi::Handle& context, sspi::Buffer& token) {
      calls.push_back("CompleteAuthToken");
      if (!contextLive_ || context.lower != contextId) faults.push_back("CompleteAuthToken on a context SSPI did not give");
      // The package finishes the token where it lies.
      auto* bytes = static_cast<char*>(token.data);
      // Works over token.size bytes, not up to the terminator the script appends.
      for (std::uint32_t i = 0; i < token.size; ++i) bytes[i] = static_cast<char>(std::toupper(bytes[i]));
      return sspi::ok;
    };
    // The pointer is matched by address against the buffers still handed out; the first free
    // erases the entry, so a second free of the same pointer is a fault too.
    t.freeBuffer = [this](void* buffer) {
      calls.push_back("FreeContextBuffer");
      auto found = std::find_if(live_.begin(), live_.end(), [&](auto& b) { return b->data() == buffer; });
      if (found == live_.end()) {
        faults.push_back("FreeContextBuffer on memory SSPI did not give");
        return;
      }
      live_.erase(found);
    };
    // Clearing contextLive_ makes a second delete, or any later use of the context, a fault.
    t.deleteContext = [this](sspi::Handle& context) {
      calls.push_back("DeleteSecurityContext");
      if (!contextLive_ || context.lower != contextId) faults.push_back("DeleteSecurityContext on a context SSPI did not give");
      contextLive_ = false;
    };
    t.freeCredentials = [this](sspi::Handle& credentials) {
      calls.push_back("FreeCredentialsHandle");
      if (!credentialsLive_ || credentials.lower != credentialsId)
        faults.push_back("FreeCredentialsHandle on credentials SSPI did not give");
      // Credentials must outlive the context made from them, so the context has to be deleted
      // first.
      if (contextLive_) faults.push_back("credentials freed before their context");
      credentialsLive_ = false;
    };
    // Formats the status as eight lowercase hex digits, e.g. 0x80090303 gives "status 0x80090303".
    t.describe = [](sspi::Status status) {
      char text[32];
      std::snprintf(text, sizeof text, "status 0x%08x", static_cast<unsigned>(status));
      return std::string(text);
    };
    return t;
  }

  // What is still held once the exchange is gone.
  std::vector<std::string> leaks() const {
    std::vector<std::string> held;
    if (!live_.empty()) held.push_back(std::to_string(live_.size()) + " token buffers");
    if (contextLive_) held.push_back("the context");
    if (credentialsLive_) held.push_back("the credentials");
    return held;
  }

 private:
  // Checks one token buffer in, live credentials, requirements of exactly requestAllocateMemory,
  // and an empty output token buffer, then plays the next round.
  sspi::Status initialize(sspi::Handle& credentials, sspi::Handle* context, const std::string& target,
                          std::uint32_t request, std::span<sspi::Buffer> input, sspi::Handle& newContext,
                          sspi::Buffer& output) {
    std::string given;
    if (!input.empty()) {
      if (input.size() != 1 || input[0].type != sspi::tokenBuffer) faults.push_back("input is not one token buffer");
      given.assign(static_cast<const char*>(input[0].data), input[0].size);
    }
    calls.push_back(std::string("InitializeSecurityContext ") + (context == nullptr ? "new " : "continue ") + target +
                    (input.empty() ? "" : " token=" + given));
    if (!credentialsLive_ || credentials.lower != credentialsId) faults.push_back("a context from credentials SSPI did not give");
    if (request != sspi::requestAllocateMemory) faults.push_back("context requirements " + std::to_string(request));
    if (output.data != nullptr || output.type != sspi::tokenBuffer) faults.push_back("output is not an empty token buffer");
    // A first call must pass no context while none is live; passing none while one is live means
    // "a second context", passing one while none is live means one SSPI did not give.
    if ((context == nullptr) == contextLive_) faults.push_back(context == nullptr ? "a second context" : "a context SSPI did not give");
    if (context != nullptr && context->lower != contextId) faults.push_back("a context SSPI did not give");
    // Once the rounds are used up, every further call is a fault and gets invalidToken.
    if (next_ == rounds.size()) {
      faults.push_back("more calls than the exchange has rounds");
      return invalidToken;
    }
    const Round& round = rounds[next_++];
    // An empty expectedInput is met only by a call with no input or an empty token.
    if (given != round.expectedInput) faults.push_back("given \"" + given + "\", expected \"" + round.expectedInput + "\"");
    // Without an allocation the output stays an empty buffer with null data, as in the
    // unknown-target round and the round that makes no token.
    if (round.allocates) {
      live_.push_back(std::make_unique<std::vector<char>>(round.output.begin(), round.output.end()));
      // The extra byte keeps even an empty token a distinct allocation whose address freeBuffer
      // can match; the size handed out leaves it out.
      live_.back()->push_back('\0');  // never an empty allocation
      output = {static_cast<std::uint32_t>(round.output.size()), sspi::tokenBuffer, live_.back()->data()};
    }
    // A failing status on a continue call leaves the existing context live, which is why the
    // refused-token case still expects DeleteSecurityContext.
    if (context == nullptr && !sspi::failed(round.status)) {
      newContext = {contextId, 2};
      contextLive_ = true;
    }
    return round.status;
  }

  // Each buffer lives in its own heap vector, so its data() address stays put as live_ grows.
  std::vector<std::unique_ptr<std::vector<char>>> live_;
  // Index of the next round to play.
  std::size_t next_ = 0;
  bool credentialsLive_ = false;
  bool contextLive_ = false;
};

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(SspiLogon, TokenRoundsAndWhatTheyLeave) {
  // "%s" is replaced with the case's package before the calls are compared.
  const std::string acquire = "AcquireCredentialsHandle %s outbound logon";
  const std::string first = "InitializeSecurityContext new HTTP/proxy.corp.example";
  auto then = [](const std::string& token) {
    return "InitializeSecurityContext continue HTTP/proxy.corp.example token=" + token;
  };
  struct Step {
    std::string proxyToken;
    std::string expected;  // the token made, or "error: ..."
  };
  struct Case {
    const char* what;
    std::string package;
    sspi::Status acquireStatus;
    std::vector<Round> rounds;
    std::vector<Step> steps;
    bool complete;
    std::vector<std::string> expectedCalls;  // "%s" stands for the package
  };
  // Each case sets the acquire status and rounds, the tokens to feed step by step with what each
  // must yield, whether the exchange ends complete, and the exact calls in order.
  const Case cases[] = {
      {"NTLM: negotiate, challenge, authenticate",
       "NTLM",
       sspi::ok,
       {{"", sspi::continueNeeded, "type-1"}, {"type-2", sspi::ok, "type-3"}},
       {{"", "type-1"}, {"type-2", "type-3"}},
       true,
       {acquire, first, "FreeContextBuffer", then("type-2"), "FreeContextBuffer", "DeleteSecurityContext",
        "FreeCredentialsHandle"}},
      {"Kerberos through Negotiate: one token completes, and a mutual token after it is not taken",
       "Negotiate",
       sspi::ok,
       {{"", sspi::ok, "ticket"}},
       {{"", "ticket"}, {"mutual", "error: Negotiate authentication is over"}},
       true,
       {acquire, first, "FreeContextBuffer", "DeleteSecurityContext", "FreeCredentialsHandle"}},
      {"Negotiate falling back to NTLM inside: three tokens",
       "Negotiate",
       sspi::ok,
       {{"", sspi::continueNeeded, "spnego-1"},
        {"spnego-c1", sspi::continueNeeded, "spnego-2"},
        {"spnego-c2", sspi::ok, "spnego-3"}},
       {{"", "spnego-1"}, {"spnego-c1", "spnego-2"}, {"spnego-c2", "spnego-3"}},
       true,
       {acquire, first, "FreeContextBuffer", then("spnego-c1"), "FreeContextBuffer", then("spnego-c2"),
        "FreeContextBuffer", "DeleteSecurityContext", "FreeCredentialsHandle"}},
      {"no credentials for the logon",
       "Negotiate",
       noCredentials,
       {},
       {{"", "error: cannot use your logon for Negotiate: status 0x8009030e"},
        {"", "error: Negotiate authentication is over"}},
       false,
       {acquire}},
      {"the proxy's name is unknown to the package",
       "Negotiate",
       sspi::ok,
       {{"", targetUnknown, "", false}},
       {{"", "error: cannot use your logon for Negotiate: status 0x80090303"}},
       false,
       {acquire, first, "FreeCredentialsHandle"}},
      {"the package refuses the proxy's token, and hands out a buffer with the failure",
       "NTLM",
       sspi::ok,
       {{"", sspi::continueNeeded, "type-1"}, {"type-2", invalidToken, "type-3"}},
       {{"", "type-1"},
        {"type-2", "error: cannot answer the proxy's NTLM token: status 0x80090308"},
        {"type-2", "error: NTLM authentication is over"}},
       false,
       {acquire, first, "FreeContextBuffer", then("type-2"), "FreeContextBuffer", "DeleteSecurityContext",
        "FreeCredentialsHandle"}},
      {"tokens the package completes before they leave",
       "NTLM",
       sspi::ok,
       {{"", sspi::completeAndContinue, "type-1"}, {"type-2", sspi::completeNeeded, "type-3"}},
       {{"", "TYPE-1"}, {"type-2", "TYPE-3"}},
       true,
       {acquire, first, "CompleteAuthToken", "FreeContextBuffer", then("type-2"), "CompleteAuthToken",
        "FreeContextBuffer", "DeleteSecurityContext", "FreeCredentialsHandle"}},
      {"a round that asks for more but makes no token",
       "NTLM",
       sspi::ok,
       {{"", sspi::continueNeeded, "", false}},
       {{"", "error: cannot use your logon for NTLM: no token to send"}},
       false,
       {acquire, first, "DeleteSecurityContext", "FreeCredentialsHandle"}},
      {"a proxy token that is empty is not passed on",
       "NTLM",
       sspi::ok,
       {{"", sspi::continueNeeded, "type-1"}},
       {{"", "type-1"}, {"", "error: NTLM authentication: the proxy sent no token"}},
       false,
       {acquire, first, "FreeContextBuffer", "DeleteSecurityContext", "FreeCredentialsHandle"}},
  };
  // A fresh script per case, so calls, faults and buffers never carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSspi scripted;
    scripted.acquireStatus = c.acquireStatus;
    scripted.rounds = c.rounds;
    {
      // The logon lives in an inner block: the checks after it see every release, whether made
      // during the steps or when the logon is destroyed.
      SspiLogon logon(scripted.table(), c.package, "proxy.corp.example");
      for (const auto& step : c.steps) {
        auto made = logon.step(bytes(step.proxyToken));
        // Folds a token or an error into one string in the form of Step.expected.
        std::string outcome = made ? std::string(made->begin(), made->end()) : "error: " + made.error().message;
        EXPECT_EQ(outcome, step.expected);
        if (!made) {
          // A failure names the package and the system's status, never a token of either side.
          for (const auto& round : c.rounds) {
            // Empty tokens are skipped, since find of an empty string matches at position 0.
            for (const std::string& token : {round.output, round.expectedInput}) {
              if (!token.empty()) {
                EXPECT_EQ(outcome.find(token), std::string::npos) << token;
              }
            }
          }
        }
      }
      // True only in the cases whose last round returned ok or completeNeeded.
      EXPECT_EQ(logon.complete(), c.complete);
    }
    std::vector<std::string> expectedCalls = c.expectedCalls;
    for (auto& call : expectedCalls) {
      // Only the first "%s" in each call is replaced; each template has at most one.
      if (auto at = call.find("%s"); at != std::string::npos) call.replace(at, 2, c.package);
    }
    // The order of calls is checked exactly, so a release that is missing, extra or out of turn
    // fails here.
    EXPECT_EQ(scripted.calls, expectedCalls);
    EXPECT_EQ(joined(scripted.faults), "");
    EXPECT_EQ(joined(scripted.leaks()), "") << "still held";
  }
}

}  // namespace
}  // namespace hv::platform
