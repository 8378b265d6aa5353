// TLS to the relay over SChannel, with the certificate chain checked by CryptoAPI ourselves:
// SChannel is asked not to validate, so the same rules hold on every Windows (and under Wine,
// whose SChannel validates nothing).
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "platform/tls.hpp"
#include "platform/windows/schannel_credentials.hpp"
#include "platform/windows/schannel_stream.hpp"
#include "platform/windows/sspi.hpp"
#include "platform/windows/win32.hpp"

namespace hv::platform {

namespace {

using windows::systemMessage;
using windows::wide;

// Not every SDK names the per-socket probe count (Windows 10 1703 and later accept it).
constexpr int tcpKeepAliveCount = 16;
// Nor the retransmission limit in whole seconds (every version since Windows 2000 accepts it).
constexpr int tcpMaxRetransmitSeconds = 5;

constexpr DWORD contextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                 ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                 ISC_REQ_USE_SUPPLIED_CREDS;

std::string securityMessage(SECURITY_STATUS status) { return systemMessage(static_cast<DWORD>(status)); }

// The address bytes of an IP literal (4 or 16), empty for a host name.
std::vector<std::uint8_t> ipLiteral(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    auto* start = reinterpret_cast<const std::uint8_t*>(&v4);
    return {start, start + sizeof v4};
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    auto* start = reinterpret_cast<const std::uint8_t*>(&v6);
    return {start, start + sizeof v6};
  }
  return {};
}

bool isIpLiteral(std::string_view host) { return !ipLiteral(host).empty(); }

// An address is matched against the certificate's IP address entries only, never its DNS names
// or common name. Not every crypt32 does this in its SSL policy, so it is done here.
bool certificateNamesAddress(PCCERT_CONTEXT certificate, const std::vector<std::uint8_t>& address) {
  PCERT_EXTENSION extension = CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                                                certificate->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
            std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  LocalFree(names);
  return found;
}

// The server's certificate chain, built against the system store for server authentication.
Result<PCCERT_CHAIN_CONTEXT> buildServerChain(PCCERT_CONTEXT certificate) {
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {serverAuth};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool built = CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chainPara, 0,
                                       nullptr, &chain);
  DWORD buildError = GetLastError();
  if (!built) return fail("tls: cannot build the certificate chain: " + systemMessage(buildError));
  return chain;
}

// What the chain's own trust status says, revocation left unchecked: some implementations pass a
// chain that stops short of a trusted root.
Result<> checkTrustStatus(DWORD chainErrors) {
  if (chainErrors == 0) return {};
  if (chainErrors & CERT_TRUST_IS_PARTIAL_CHAIN) return fail("tls: certificate verify failed: no chain to a trusted root");
  if (chainErrors & CERT_TRUST_IS_UNTRUSTED_ROOT) return fail("tls: certificate verify failed: untrusted root");
  if (chainErrors & CERT_TRUST_IS_NOT_TIME_VALID) return fail("tls: certificate verify failed: expired or not yet valid");
  if (chainErrors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return fail("tls: certificate verify failed: not for server use");
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(chainErrors));
  return fail(std::string("tls: certificate verify failed: chain status ") + code);
}

// The SSL policy over a built chain, which it frees: the name `host`, unless it is an address,
// which the caller has matched (`addressMatches`) against the certificate's own entries.
Result<> checkServerPolicy(PCCERT_CHAIN_CONTEXT chain, std::string_view host, bool isAddress, bool addressMatches) {
  std::wstring serverName = wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = isAddress ? nullptr : serverName.data();
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS policy{};
  policy.cbSize = sizeof policy;
  BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policy);
  DWORD chainErrors = chain->TrustStatus.dwErrorStatus &
                      ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  CertFreeCertificateChain(chain);
  if (!checked) return fail("tls: cannot check the certificate chain: " + systemMessage(GetLastError()));
  if (isAddress && !addressMatches)
    return fail("tls: certificate verify failed: it is not valid for the address " + std::string(host));
  if (policy.dwError != 0) return fail("tls: certificate verify failed: " + systemMessage(policy.dwError));
  return checkTrustStatus(chainErrors);
}

// Certificate chain of the server, built against the system store, for server authentication and
// `host`, revocation left unchecked.
Result<> verifyServer(CtxtHandle& context, std::string_view host) {
  PCCERT_CONTEXT certificate = nullptr;
  SECURITY_STATUS status = QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (status != SEC_E_OK || certificate == nullptr) return fail("tls: server sent no certificate");
  auto chain = buildServerChain(certificate);
  std::vector<std::uint8_t> address = ipLiteral(host);
  bool addressMatches = !address.empty() && certificateNamesAddress(certificate, address);
  CertFreeCertificateContext(certificate);
  if (!chain) return std::unexpected(chain.error());
  return checkServerPolicy(*chain, host, !address.empty(), addressMatches);
}

// Set once a connection had to settle for the older credentials, for one line in the log.
std::atomic<std::uint32_t> fellBackOnBuild{0};
std::atomic<bool> fallbackReported{false};

Result<CredHandle> acquireCredentials() {
  // The kernel's own build number, read once: an old SChannel refuses SCH_CREDENTIALS, and only
  // from Server 2022 on does SChannel speak TLS 1.3 (earlier ones at most as an experiment).
  static const std::uint32_t build = windows::windowsBuild();
  const schannel::CredentialRule rule = schannel::credentialRule(build);

  // No client certificate and no validation of SChannel's own; TLS 1.2 and, where SChannel speaks
  // it, 1.3 only; neither RSA key exchange nor 3DES; every connection has credentials of its own,
  // so no session is resumed.
  constexpr DWORD flags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_DISABLE_RECONNECTS;
  wchar_t rsa[] = L"RSA";
  wchar_t tripleDes[] = L"3DES";
  auto unicode = [](wchar_t* text) {
    USHORT bytes = static_cast<USHORT>(wcslen(text) * sizeof(wchar_t));
    return UNICODE_STRING{bytes, bytes, text};
  };
  CRYPTO_SETTINGS disabled[2]{};
  disabled[0].eAlgorithmUsage = TlsParametersCngAlgUsageKeyExchange;
  disabled[0].strCngAlgId = unicode(rsa);
  disabled[1].eAlgorithmUsage = TlsParametersCngAlgUsageCipher;
  disabled[1].strCngAlgId = unicode(tripleDes);
  TLS_PARAMETERS parameters{};
  const DWORD protocols = SP_PROT_TLS1_2_CLIENT | (rule.offerTls13 ? SP_PROT_TLS1_3_CLIENT : 0);
  parameters.grbitDisabledProtocols = ~protocols;
  parameters.cDisabledCrypto = 2;
  parameters.pDisabledCrypto = disabled;
  SCH_CREDENTIALS credentials{};
  credentials.dwVersion = SCH_CREDENTIALS_VERSION;
  credentials.dwFlags = flags;
  credentials.cTlsParameters = 1;
  credentials.pTlsParameters = &parameters;

  wchar_t package[] = UNISP_NAME_W;
  CredHandle handle{};
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &credentials,
                                                     nullptr, nullptr, &handle, nullptr);
  if (status == SEC_E_OK) return handle;
  if (!rule.mayFallBack) return fail("tls: cannot set up credentials: " + securityMessage(status));

  // Windows releases before 1809 know only the older structure, and no TLS 1.3 either.
  SCHANNEL_CRED legacy{};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  legacy.dwFlags = flags;
  legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &legacy, nullptr, nullptr,
                                     &handle, nullptr);
  if (status != SEC_E_OK) return fail("tls: cannot set up credentials: " + securityMessage(status));
  fellBackOnBuild = build == 0 ? 1 : build;
  return handle;
}

static_assert(sspi::ok == SEC_E_OK && sspi::continueNeeded == SEC_I_CONTINUE_NEEDED &&
              sspi::contextExpired == SEC_I_CONTEXT_EXPIRED && sspi::renegotiate == SEC_I_RENEGOTIATE &&
              sspi::incompleteCredentials == SEC_I_INCOMPLETE_CREDENTIALS &&
              sspi::incompleteMessage == SEC_E_INCOMPLETE_MESSAGE);
static_assert(sspi::emptyBuffer == SECBUFFER_EMPTY && sspi::dataBuffer == SECBUFFER_DATA &&
              sspi::tokenBuffer == SECBUFFER_TOKEN && sspi::extraBuffer == SECBUFFER_EXTRA &&
              sspi::streamTrailerBuffer == SECBUFFER_STREAM_TRAILER &&
              sspi::streamHeaderBuffer == SECBUFFER_STREAM_HEADER && sspi::alertBuffer == SECBUFFER_ALERT);
static_assert(sspi::protocolTls12Client == SP_PROT_TLS1_2_CLIENT && sspi::protocolTls13Client == SP_PROT_TLS1_3_CLIENT);
static_assert(sizeof(sspi::StreamSizes) == sizeof(SecPkgContext_StreamSizes));

// One connection's credentials and context, released with the last SSPI call bound to them.
struct SchannelContext {
  CredHandle credentials{};
  CtxtHandle context{};
  bool haveCredentials = false;
  bool haveContext = false;
  std::wstring targetName;  // empty for an IP literal: no server name is sent

  SchannelContext() = default;
  SchannelContext(const SchannelContext&) = delete;
  SchannelContext& operator=(const SchannelContext&) = delete;
  ~SchannelContext() {
    if (haveContext) DeleteSecurityContext(&context);
    if (haveCredentials) FreeCredentialsHandle(&credentials);
  }
};

// Runs `call` on a SecBufferDesc holding `buffers` (none for an empty span) and copies back what
// it changed: types, sizes and where the bytes are.
template <class Call>
SECURITY_STATUS withBuffers(std::span<sspi::Buffer> buffers, Call call) {
  SecBuffer native[4]{};
  ULONG count = static_cast<ULONG>(std::min<std::size_t>(buffers.size(), 4));
  for (ULONG i = 0; i < count; ++i) native[i] = {buffers[i].size, buffers[i].type, buffers[i].data};
  SecBufferDesc desc{SECBUFFER_VERSION, count, native};
  SECURITY_STATUS status = call(count == 0 ? nullptr : &desc);
  for (ULONG i = 0; i < count; ++i) buffers[i] = {native[i].cbBuffer, native[i].BufferType, native[i].pvBuffer};
  return status;
}

SspiCalls sspiCalls(std::shared_ptr<SchannelContext> c) {
  SspiCalls calls;
  calls.initialize = [c](std::span<sspi::Buffer> input, sspi::Buffer& outputToken) {
    SecBuffer output{outputToken.size, outputToken.type, outputToken.data};
    SecBufferDesc outputDesc{SECBUFFER_VERSION, 1, &output};
    ULONG attributes = 0;
    SEC_WCHAR* target = c->targetName.empty() ? nullptr : c->targetName.data();
    SECURITY_STATUS status = withBuffers(input, [&](SecBufferDesc* inputDesc) {
      return InitializeSecurityContextW(&c->credentials, c->haveContext ? &c->context : nullptr, target,
                                        contextRequest, 0, 0, inputDesc, 0, c->haveContext ? nullptr : &c->context,
                                        &outputDesc, &attributes, nullptr);
    });
    if (!c->haveContext && !FAILED(status)) c->haveContext = true;
    outputToken = {output.cbBuffer, output.BufferType, output.pvBuffer};
    return static_cast<sspi::Status>(status);
  };
  calls.decrypt = [c](std::span<sspi::Buffer> message) {
    return static_cast<sspi::Status>(
        withBuffers(message, [&](SecBufferDesc* desc) { return DecryptMessage(&c->context, desc, 0, nullptr); }));
  };
  calls.encrypt = [c](std::span<sspi::Buffer> message) {
    return static_cast<sspi::Status>(
        withBuffers(message, [&](SecBufferDesc* desc) { return EncryptMessage(&c->context, 0, desc, 0); }));
  };
  calls.queryStreamSizes = [c](sspi::StreamSizes& sizes) {
    SecPkgContext_StreamSizes native{};
    SECURITY_STATUS status = QueryContextAttributesW(&c->context, SECPKG_ATTR_STREAM_SIZES, &native);
    sizes = {native.cbHeader, native.cbTrailer, native.cbMaximumMessage, native.cBuffers, native.cbBlockSize};
    return static_cast<sspi::Status>(status);
  };
  calls.queryProtocol = [c](std::uint32_t& protocol) {
    SecPkgContext_ConnectionInfo connection{};
    SECURITY_STATUS status = QueryContextAttributesW(&c->context, SECPKG_ATTR_CONNECTION_INFO, &connection);
    protocol = connection.dwProtocol;
    return static_cast<sspi::Status>(status);
  };
  calls.applyShutdown = [c] {
    DWORD shutdownToken = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof shutdownToken, SECBUFFER_TOKEN, &shutdownToken};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    return static_cast<sspi::Status>(ApplyControlToken(&c->context, &controlDesc));
  };
  calls.freeBuffer = [](void* buffer) { FreeContextBuffer(buffer); };
  calls.describe = [](sspi::Status status) { return securityMessage(status); };
  return calls;
}

// The relay's socket in overlapped mode: one receive and one send may wait at once, each on an
// event of its own, and both give up when the stream is closed.
class OverlappedSocket final : public StreamSocket {
 public:
  explicit OverlappedSocket(SOCKET socket)
      : socket_(socket),
        readEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        closeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~OverlappedSocket() override {
    closesocket(socket_);
    for (HANDLE event : {readEvent_, writeEvent_, closeEvent_})
      if (event != nullptr) CloseHandle(event);
  }

  OverlappedSocket(const OverlappedSocket&) = delete;
  OverlappedSocket& operator=(const OverlappedSocket&) = delete;

  bool ready() const { return readEvent_ != nullptr && writeEvent_ != nullptr && closeEvent_ != nullptr; }

  Transfer receive(std::span<std::uint8_t> into, std::optional<Clock::time_point> deadline, bool closable) override {
    return transfer(true, into.data(), into.size(), readEvent_, deadline, closable);
  }
  Transfer send(std::span<const std::uint8_t> data, std::optional<Clock::time_point> deadline,
                bool closable) override {
    return transfer(false, const_cast<std::uint8_t*>(data.data()), data.size(), writeEvent_, deadline, closable);
  }
  Transfer awaitInput(Clock::time_point deadline, std::stop_token stop) override {
    HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent == nullptr) return failed(GetLastError());
    Transfer result;
    {
      std::stop_callback onStop(stop, [stopEvent] { SetEvent(stopEvent); });
      // A receive of no bytes completes once bytes or the peer's end are there, taking none.
      WSABUF none{0, nullptr};
      WSAOVERLAPPED overlapped{};
      overlapped.hEvent = readEvent_;
      ResetEvent(readEvent_);
      DWORD bytes = 0;
      DWORD flags = 0;
      int error = 0;
      if (WSARecv(socket_, &none, 1, &bytes, &flags, &overlapped, nullptr) == SOCKET_ERROR) {
        error = WSAGetLastError();
      }
      if (error != 0 && error != WSA_IO_PENDING) {
        result = failed(static_cast<DWORD>(error));
      } else {
        HANDLE handles[3] = {readEvent_, closeEvent_, stopEvent};
        DWORD woken = WaitForMultipleObjects(3, handles, FALSE, waitTimeout(deadline));
        if (woken != WAIT_OBJECT_0) CancelIoEx(reinterpret_cast<HANDLE>(socket_), &overlapped);
        BOOL ok = WSAGetOverlappedResult(socket_, &overlapped, &bytes, TRUE, &flags);
        if (woken == WAIT_OBJECT_0 + 1) {
          result = {Outcome::closed};
        } else if (woken == WAIT_OBJECT_0 + 2 || woken == WAIT_TIMEOUT) {
          result = {Outcome::timedOut};
        } else if (woken != WAIT_OBJECT_0) {
          result = failed(GetLastError());
        } else if (!ok) {
          result = failed(static_cast<DWORD>(WSAGetLastError()));
        }
      }
    }
    CloseHandle(stopEvent);
    return result;
  }
  void wake() override {
    if (closeEvent_ != nullptr) SetEvent(closeEvent_);
  }
  void shutdown() override { ::shutdown(socket_, SD_BOTH); }

 private:
  static DWORD waitTimeout(std::optional<Clock::time_point> deadline) {
    if (!deadline || *deadline == Clock::time_point::max()) return INFINITE;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
  }

  Transfer transfer(bool receiving, std::uint8_t* data, std::size_t size, HANDLE event,
                    std::optional<Clock::time_point> deadline, bool closable) {
    WSABUF buffer{static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30)), reinterpret_cast<char*>(data)};
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = event;
    ResetEvent(event);
    DWORD bytes = 0;
    DWORD flags = 0;
    int rc = receiving ? WSARecv(socket_, &buffer, 1, &bytes, &flags, &overlapped, nullptr)
                       : WSASend(socket_, &buffer, 1, &bytes, 0, &overlapped, nullptr);
    if (rc == SOCKET_ERROR) {
      int error = WSAGetLastError();
      if (error != WSA_IO_PENDING) return failed(static_cast<DWORD>(error));
    }
    HANDLE handles[2] = {event, closeEvent_};
    DWORD woken = WaitForMultipleObjects(closable ? 2 : 1, handles, FALSE, waitTimeout(deadline));
    if (woken != WAIT_OBJECT_0) CancelIoEx(reinterpret_cast<HANDLE>(socket_), &overlapped);
    BOOL ok = WSAGetOverlappedResult(socket_, &overlapped, &bytes, TRUE, &flags);
    int error = ok ? 0 : WSAGetLastError();
    if (woken == WAIT_OBJECT_0 + 1) return {Outcome::closed};
    // A receive that completed as its deadline passed is done: its bytes are part of the stream,
    // which a read deadline does not end.
    if (woken == WAIT_TIMEOUT && receiving && ok) return {Outcome::done, bytes};
    if (woken == WAIT_TIMEOUT) return {Outcome::timedOut};
    if (woken != WAIT_OBJECT_0) return failed(GetLastError());
    if (!ok) return failed(static_cast<DWORD>(error));
    return {Outcome::done, bytes};
  }

  static Transfer failed(DWORD error) { return {Outcome::failed, 0, systemMessage(error)}; }

  SOCKET socket_;
  HANDLE readEvent_;
  HANDLE writeEvent_;
  HANDLE closeEvent_;  // set once by wake(): closable transfers give up
};

// Not every SChannel honours the disabled algorithms: refuse what was settled on regardless.
Result<> checkAlgorithms(CtxtHandle& context) {
  SecPkgContext_ConnectionInfo connection{};
  if (QueryContextAttributesW(&context, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK) {
    if (connection.aiExch == CALG_RSA_KEYX) return fail("tls: handshake: the server chose RSA key exchange");
    if (connection.aiCipher == CALG_3DES) return fail("tls: handshake: the server chose 3DES");
  }
  return {};
}

}  // namespace

// SChannel's credentials are acquired per connection; nothing is shared to build ahead.
void prepareTlsClient() {}

std::string takeTlsNotice() {
  std::uint32_t build = fellBackOnBuild.load();
  if (build == 0 || fallbackReported.exchange(true)) return {};
  std::string which = build == 1 ? "of unknown build" : "build " + std::to_string(build);
  return "tls: Windows " + which + " refused SCH_CREDENTIALS: the relay is reached with SCHANNEL_CRED, TLS 1.2 only";
}

void configureRelaySocket(NativeSocket native) {
  SOCKET socket = static_cast<SOCKET>(native);
  BOOL on = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive values{1, 15000, 15000};
  DWORD returned = 0;
  WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
  DWORD probes = 9;
  setsockopt(socket, IPPROTO_TCP, tcpKeepAliveCount, reinterpret_cast<const char*>(&probes), sizeof probes);
  // Unlike Linux's limit, this one leaves the keep-alive probes to their own count.
  auto limit = static_cast<DWORD>(relayUnacknowledgedLimit.count());
  setsockopt(socket, IPPROTO_TCP, tcpMaxRetransmitSeconds, reinterpret_cast<const char*>(&limit), sizeof limit);
}

Result<std::unique_ptr<Stream>> tlsClient(NativeSocket native, std::string_view host, Clock::time_point deadline) {
  SOCKET socket = static_cast<SOCKET>(native);
  auto transport = std::make_unique<OverlappedSocket>(socket);  // closes the socket on failure
  if (!transport->ready()) return fail("cannot create events: " + systemMessage(GetLastError()));
  // Overlapped operations carry the stream; the connector may have left the socket non-blocking.
  u_long blocking = 0;
  ioctlsocket(socket, FIONBIO, &blocking);

  auto credentials = acquireCredentials();
  if (!credentials) return std::unexpected(credentials.error());
  auto context = std::make_shared<SchannelContext>();
  context->credentials = *credentials;
  context->haveCredentials = true;
  if (!isIpLiteral(host)) context->targetName = wide(host);

  auto stream = std::make_unique<SchannelStream>(sspiCalls(context), std::move(transport));
  auto ready = stream->handshake(deadline, [&]() -> Result<> {
    if (auto allowed = checkAlgorithms(context->context); !allowed) return allowed;
    return verifyServer(context->context, host);
  });
  if (!ready) return std::unexpected(ready.error());
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace hv::platform
