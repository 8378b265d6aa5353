// Authentication to a proxy with the user's logon: the SSPI calls of sspi_logon.cpp bound to the
// system's Negotiate and NTLM packages.
#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

#include <memory>
#include <string>

#include "platform/proxy.hpp"
#include "platform/windows/sspi.hpp"
#include "platform/windows/sspi_logon.hpp"
#include "platform/windows/win32.hpp"

namespace hv::platform {

namespace {

using windows::systemMessage;
using windows::wide;

// The portable sspi constants are cast straight to and from SDK values, so each must equal its SDK
// counterpart.
static_assert(sspi::ok == SEC_E_OK && sspi::continueNeeded == SEC_I_CONTINUE_NEEDED &&
              sspi::completeNeeded == SEC_I_COMPLETE_NEEDED &&
              sspi::completeAndContinue == SEC_I_COMPLETE_AND_CONTINUE);
static_assert(sspi::tokenBuffer == SECBUFFER_TOKEN);
static_assert(sspi::credentialsOutbound == SECPKG_CRED_OUTBOUND &&
              sspi::requestAllocateMemory == ISC_REQ_ALLOCATE_MEMORY);
// Handles are converted field by field, which relies on the portable handle matching SecHandle's
// two parts.
static_assert(sizeof(sspi::Handle) == sizeof(SecHandle));

SecHandle native(const sspi::Handle& handle) { return {handle.lower, handle.upper}; }
sspi::Handle portable(const SecHandle& handle) { return {handle.dwLower, handle.dwUpper}; }

LogonSspiCalls logonCalls() {
  LogonSspiCalls calls;
  // Called by SspiLogon through this table; every lambda copies portable structs into SDK ones,
  // calls SSPI, and copies the results back.
  calls.acquireCredentials = [](const std::string& package, std::uint32_t use, const void* authData,
                                sspi::Handle& credentials) {
    std::wstring name = wide(package);
    CredHandle handle{};
    // A null principal asks for the credentials of the current logon, so no name or password is
    // involved; authData passes through unchanged.
    SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, name.data(), use, nullptr, const_cast<void*>(authData),
                                                       nullptr, nullptr, &handle, nullptr);
    // The output handle is written only on success, leaving the caller's value untouched on
    // failure.
    if (status == SEC_E_OK) credentials = portable(handle);
    return static_cast<sspi::Status>(status);
  };
  calls.initialize = [](sspi::Handle& credentials, sspi::Handle* context, const std::string& target,
                        std::uint32_t request, std::span<sspi::Buffer> input, sspi::Handle& newContext,
                        sspi::Buffer& outputToken) {
    std::wstring targetName = wide(target);
    CredHandle credentialHandle = native(credentials);
    // On the first round context is null and SSPI receives no context, creating a new one into
    // made.
    CtxtHandle contextHandle = context != nullptr ? native(*context) : CtxtHandle{};
    CtxtHandle made = native(newContext);
    SecBuffer in{};
    SecBufferDesc inputDesc{SECBUFFER_VERSION, 0, &in};
    // Only the first input buffer is passed; with no input the descriptor itself is withheld, as
    // the first round needs.
    if (!input.empty()) {
      in = {input[0].size, input[0].type, input[0].data};
      inputDesc.cBuffers = 1;
    }
    SecBuffer output{outputToken.size, outputToken.type, outputToken.data};
    SecBufferDesc outputDesc{SECBUFFER_VERSION, 1, &output};
    ULONG attributes = 0;
    SECURITY_STATUS status = InitializeSecurityContextW(
        &credentialHandle, context != nullptr ? &contextHandle : nullptr, targetName.data(), request, 0,
        SECURITY_NATIVE_DREP, input.empty() ? nullptr : &inputDesc, 0, &made, &outputDesc, &attributes, nullptr);
    // Success and the continue or complete statuses all count as not FAILED, so the new context is
    // kept for the next round.
    if (!FAILED(status)) newContext = portable(made);
    // The output buffer is copied back whatever the status, so its size and pointer reflect what
    // SSPI set.
    outputToken = {output.cbBuffer, output.BufferType, output.pvBuffer};
    return static_cast<sspi::Status>(status);
  };
  calls.completeToken = [](sspi::Handle& context, sspi::Buffer& token) {
    CtxtHandle handle = native(context);
    SecBuffer buffer{token.size, token.type, token.data};
    SecBufferDesc desc{SECBUFFER_VERSION, 1, &buffer};
    SECURITY_STATUS status = CompleteAuthToken(&handle, &desc);
    // CompleteAuthToken may change the token in place; the updated size and pointer go back to the
    // caller.
    token = {buffer.cbBuffer, buffer.BufferType, buffer.pvBuffer};
    return static_cast<sspi::Status>(status);
  };
  // FreeContextBuffer is the release for buffers the package allocated itself.
  calls.freeBuffer = [](void* buffer) { FreeContextBuffer(buffer); };
  calls.deleteContext = [](sspi::Handle& context) {
    CtxtHandle handle = native(context);
    DeleteSecurityContext(&handle);
  };
  calls.freeCredentials = [](sspi::Handle& credentials) {
    CredHandle handle = native(credentials);
    FreeCredentialsHandle(&handle);
  };
  // Status codes are rendered as the system's message text for the error, never including token
  // contents.
  calls.describe = [](sspi::Status status) { return systemMessage(static_cast<DWORD>(status)); };
  return calls;
}

}  // namespace

std::unique_ptr<LogonAuthentication> logonAuthentication(std::string_view scheme, std::string_view host) {
  // Any other scheme gets no exchange, matching the header's null for unsupported schemes.
  if (scheme != "Negotiate" && scheme != "NTLM") return nullptr;
  return std::make_unique<SspiLogon>(logonCalls(), std::string(scheme), host);
}

}  // namespace hv::platform
