/*
 * Runs one proxy logon exchange with an SSPI package for the logged-on user, one step per token
 * from the proxy. The first step acquires the credentials and creates the context, and the
 * destructor releases each only if it was obtained. Each step returns the token to send, and any
 * step after completion or failure is refused.
 */
#include "platform/windows/sspi_logon.hpp"

#include <utility>

namespace hv::platform {

// For a host "proxy" the target name becomes "HTTP/proxy".
SspiLogon::SspiLogon(LogonSspiCalls sspi, std::string package, std::string_view host)
    : sspi_(std::move(sspi)), package_(std::move(package)), target_("HTTP/" + std::string(host)) {}

SspiLogon::~SspiLogon() {
  if (haveContext_) sspi_.deleteContext(context_);
  if (haveCredentials_) sspi_.freeCredentials(credentials_);
}

Result<std::vector<std::uint8_t>> SspiLogon::step(std::span<const std::uint8_t> proxyToken) {
  const bool first = !haveContext_;
  if (failed_ || complete_) return fail(package_ + " authentication is over");
  if (!first && proxyToken.empty()) return fail(package_ + " authentication: the proxy sent no token");
  if (!haveCredentials_) {
    // No authentication data: the package speaks for the logged-on user, whose password this
    // program never sees.
    sspi::Status status = sspi_.acquireCredentials(package_, sspi::credentialsOutbound, nullptr, credentials_);
    if (status != sspi::ok) {
      failed_ = true;
      return fail("cannot use your logon for " + package_ + ": " + sspi_.describe(status));
    }
    haveCredentials_ = true;
  }

  // The proxy's token is only read; the package never writes to it.
  sspi::Buffer input[1]{{static_cast<std::uint32_t>(proxyToken.size()), sspi::tokenBuffer,
                         const_cast<std::uint8_t*>(proxyToken.data())}};
  sspi::Buffer output{0, sspi::tokenBuffer, nullptr};
  sspi::Status status =
      sspi_.initialize(credentials_, first ? nullptr : &context_, target_, sspi::requestAllocateMemory,
                       first ? std::span<sspi::Buffer>() : std::span<sspi::Buffer>(input), context_, output);
  // The context is marked as held only when the first call did not fail, so the destructor deletes
  // only a context the package created.
  if (first && !sspi::failed(status)) haveContext_ = true;
  if (status == sspi::completeNeeded || status == sspi::completeAndContinue) {
    // Some packages finish the token in a call of its own before it may leave.
    sspi::Status completed = sspi_.completeToken(context_, output);
    if (completed != sspi::ok) {
      status = completed;
    } else {
      // completeAndContinue becomes continueNeeded, so the checks below treat it as another round.
      status = status == sspi::completeNeeded ? sspi::ok : sspi::continueNeeded;
    }
  }
  std::vector<std::uint8_t> token;
  // The token is copied out and the package's buffer freed whatever the status, so a failing step
  // still releases it.
  if (output.data != nullptr) {
    auto* bytes = static_cast<const std::uint8_t*>(output.data);
    token.assign(bytes, bytes + output.size);
    sspi_.freeBuffer(output.data);
  }
  if (status == sspi::ok) {
    complete_ = true;
    return token;
  }
  // A continuing step with an empty token counts as a failure, because the proxy would get nothing
  // to answer.
  if (status == sspi::continueNeeded && !token.empty()) return token;
  failed_ = true;
  std::string why = status == sspi::continueNeeded ? "no token to send" : sspi_.describe(status);
  if (first) return fail("cannot use your logon for " + package_ + ": " + why);
  return fail("cannot answer the proxy's " + package_ + " token: " + why);
}

}  // namespace hv::platform
