#pragma once
// Which credentials to ask SChannel for on a given Windows build, kept apart from the system so
// that the rule is tested everywhere.

#include <cstdint>

namespace hv::platform::schannel {

// Windows 10 1809: the first build that takes SCH_CREDENTIALS (TLS parameters, algorithms refused
// during the handshake). Before it only SCHANNEL_CRED, and only TLS 1.2 for the relay.
inline constexpr std::uint32_t firstSchCredentialsBuild = 17763;
// Windows Server 2022: the first build whose SChannel speaks TLS 1.3 (Windows 11 is 22000).
inline constexpr std::uint32_t firstTls13Build = 20348;

struct CredentialRule {
  bool offerTls13 = false;
  // Whether SCHANNEL_CRED may stand in when SCH_CREDENTIALS is refused. On a newer build a refusal
  // is a fault to report: the older structure would settle for TLS 1.2 and check the key
  // exchange only after the handshake.
  bool mayFallBack = false;
};

// `build` 0 (unknown) counts as old: SCH_CREDENTIALS is still tried first.
constexpr CredentialRule credentialRule(std::uint32_t build) {
  return {build >= firstTls13Build, build < firstSchCredentialsBuild};
}

}  // namespace hv::platform::schannel
