#pragma once
// Authentication to a proxy with the user's logon (Negotiate, NTLM) over SSPI: the order of the
// calls and who frees what, kept apart from the system so that it runs over the real SSPI
// (logon.cpp) and over a scripted one in tests.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/proxy.hpp"
#include "platform/windows/sspi.hpp"

namespace hv::platform {

// The SSPI calls one exchange makes. Names are UTF-8 here; the real table converts them.
struct LogonSspiCalls {
  // AcquireCredentialsHandleW(no principal, `package`, `use`, no logon id, `authData`, ...): with
  // no authentication data, the credentials are those of the logged-on user.
  std::function<sspi::Status(const std::string& package, std::uint32_t use, const void* authData,
                             sspi::Handle& credentials)>
      acquireCredentials;
  // InitializeSecurityContextW(credentials, `context` (null the first time), `target`, `request`,
  // `input` (none when empty), into `newContext`, one output token).
  std::function<sspi::Status(sspi::Handle& credentials, sspi::Handle* context, const std::string& target,
                             std::uint32_t request, std::span<sspi::Buffer> input, sspi::Handle& newContext,
                             sspi::Buffer& outputToken)>
      initialize;
  std::function<sspi::Status(sspi::Handle& context, sspi::Buffer& token)> completeToken;  // CompleteAuthToken
  std::function<void(void*)> freeBuffer;                                                  // FreeContextBuffer
  std::function<void(sspi::Handle&)> deleteContext;                                       // DeleteSecurityContext
  std::function<void(sspi::Handle&)> freeCredentials;                                     // FreeCredentialsHandle
  std::function<std::string(sspi::Status)> describe;  // the system's text for a status
};

// One exchange for `package` ("Negotiate" or "NTLM") with the proxy at `host`, whose service
// name is "HTTP/host". The credentials are taken with the first step; the context lives until the
// exchange ends, and both are released then.
class SspiLogon final : public LogonAuthentication {
 public:
  SspiLogon(LogonSspiCalls sspi, std::string package, std::string_view host);
  ~SspiLogon() override;

  SspiLogon(const SspiLogon&) = delete;
  SspiLogon& operator=(const SspiLogon&) = delete;

  Result<std::vector<std::uint8_t>> step(std::span<const std::uint8_t> proxyToken) override;
  bool complete() const override { return complete_; }

 private:
  LogonSspiCalls sspi_;
  std::string package_;
  std::string target_;
  sspi::Handle credentials_{};
  sspi::Handle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  bool complete_ = false;
  bool failed_ = false;  // a context that failed a step takes no further token
};

}  // namespace hv::platform
