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
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/tls.hpp"
#include "platform/windows/win32.hpp"

namespace hv::platform {

namespace {

using windows::systemMessage;
using windows::wide;

// Not every SDK names the per-socket probe count (Windows 10 1703 and later accept it).
constexpr int tcpKeepAliveCount = 16;

constexpr DWORD contextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                 ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION |
                                 ISC_REQ_USE_SUPPLIED_CREDS;

// How long the closing alert may take before the socket is shut regardless.
constexpr auto closeNotifyLimit = std::chrono::seconds(5);

std::string securityMessage(SECURITY_STATUS status) { return systemMessage(static_cast<DWORD>(status)); }

Error closedError() { return Error{"use of closed connection"}; }
Error timeoutError() { return Error{"i/o timeout", ErrorKind::timedOut}; }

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

struct ContextBuffer {
  void* data = nullptr;
  ~ContextBuffer() {
    if (data != nullptr) FreeContextBuffer(data);
  }
};

// Certificate chain of the server, built against the system store, for server authentication and
// `host`, revocation left unchecked.
Result<> verifyServer(CtxtHandle& context, std::string_view host) {
  PCCERT_CONTEXT certificate = nullptr;
  SECURITY_STATUS status = QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (status != SEC_E_OK || certificate == nullptr) return fail("tls: server sent no certificate");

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
  std::vector<std::uint8_t> address = ipLiteral(host);
  bool addressMatches = !address.empty() && certificateNamesAddress(certificate, address);
  CertFreeCertificateContext(certificate);
  if (!built) return fail("tls: cannot build the certificate chain: " + systemMessage(buildError));

  std::wstring serverName = wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = address.empty() ? serverName.data() : nullptr;  // an address is matched above
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS policy{};
  policy.cbSize = sizeof policy;
  BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &policy);
  // Some implementations pass a chain that stops short of a trusted root; its own status says so.
  DWORD chainErrors = chain->TrustStatus.dwErrorStatus &
                      ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  CertFreeCertificateChain(chain);
  if (!checked) return fail("tls: cannot check the certificate chain: " + systemMessage(GetLastError()));
  if (!address.empty() && !addressMatches)
    return fail("tls: certificate verify failed: it is not valid for the address " + std::string(host));
  if (policy.dwError != 0) return fail("tls: certificate verify failed: " + systemMessage(policy.dwError));
  if (chainErrors != 0) {
    if (chainErrors & CERT_TRUST_IS_PARTIAL_CHAIN) return fail("tls: certificate verify failed: no chain to a trusted root");
    if (chainErrors & CERT_TRUST_IS_UNTRUSTED_ROOT) return fail("tls: certificate verify failed: untrusted root");
    if (chainErrors & CERT_TRUST_IS_NOT_TIME_VALID) return fail("tls: certificate verify failed: expired or not yet valid");
    if (chainErrors & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return fail("tls: certificate verify failed: not for server use");
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(chainErrors));
    return fail(std::string("tls: certificate verify failed: chain status ") + code);
  }
  return {};
}

Result<CredHandle> acquireCredentials() {
  // No client certificate and no validation of SChannel's own; TLS 1.2 and 1.3 only; neither RSA
  // key exchange nor 3DES; every connection has credentials of its own, so no session is resumed.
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
  parameters.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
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

  // Windows releases before 1809 know only the older structure, and no TLS 1.3 either.
  SCHANNEL_CRED legacy{};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  legacy.dwFlags = flags;
  legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &legacy, nullptr, nullptr,
                                     &handle, nullptr);
  if (status != SEC_E_OK) return fail("tls: cannot set up credentials: " + securityMessage(status));
  return handle;
}

class SchannelStream final : public Stream {
 public:
  explicit SchannelStream(SOCKET socket)
      : socket_(socket),
        readEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        closeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~SchannelStream() override {
    close();
    closesocket(socket_);
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
    for (HANDLE event : {readEvent_, writeEvent_, closeEvent_})
      if (event != nullptr) CloseHandle(event);
  }

  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;

  Result<> handshake(std::string_view host, Clock::time_point deadline);

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  Result<> write(std::span<const std::uint8_t> data) override;
  Result<> writeMore(std::span<const std::uint8_t> data) override;

  void setWriteDeadline(Clock::time_point deadline) override {
    writeDeadline_.store(deadline.time_since_epoch().count());
  }
  void clearDeadlines() override { writeDeadline_.store(noDeadline); }

  void close() override;

 private:
  static constexpr Clock::rep noDeadline = std::numeric_limits<Clock::rep>::max();

  enum class Direction { receive, send };
  enum class Outcome { done, closed, timedOut, failed };
  struct Transfer {
    Outcome outcome;
    DWORD bytes = 0;
    int error = 0;
  };

  // One overlapped receive or send on the socket, waiting until it completes, `deadline` passes or
  // (when `closable`) the stream is closed; an operation cut short is cancelled before returning,
  // so the buffer is free again.
  Transfer transfer(Direction direction, std::uint8_t* data, std::size_t size, HANDLE event,
                    std::optional<Clock::time_point> deadline, bool closable);
  Result<> sendAll(std::span<const std::uint8_t> data, HANDLE event, std::optional<Clock::time_point> deadline,
                   bool closable);
  Result<std::size_t> receiveMore(std::optional<Clock::time_point> deadline, bool closable);
  Result<> sendToken(SecBuffer& token, std::optional<Clock::time_point> deadline);
  Result<> continueHandshake(std::optional<Clock::time_point> deadline, bool closable);
  void sendCloseNotify();

  SOCKET socket_;
  HANDLE readEvent_;
  HANDLE writeEvent_;
  HANDLE closeEvent_;  // set once by close(): blocked transfers give up

  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  std::wstring targetName_;  // empty for an IP literal: no server name is sent
  SecPkgContext_StreamSizes sizes_{};

  // Reader's side: encrypted bytes not yet decrypted, and decrypted bytes not yet returned.
  std::vector<std::uint8_t> incoming_;
  std::vector<std::uint8_t> plain_;
  std::size_t plainOffset_ = 0;
  bool peerEnded_ = false;

  // Decryption and the closing alert both change the context's state; encryption runs beside them.
  std::mutex contextMutex_;

  // Writer's side: one write at a time; a write that missed its deadline leaves the stream unwritable.
  std::mutex writeMutex_;
  bool writeBroken_ = false;
  // Bytes from writeMore() that lead the next write's first record (a frame's header).
  static constexpr std::size_t maxHeld = 256;
  std::vector<std::uint8_t> held_;
  std::atomic<Clock::rep> writeDeadline_{noDeadline};

  std::atomic<bool> closed_{false};
};

SchannelStream::Transfer SchannelStream::transfer(Direction direction, std::uint8_t* data, std::size_t size,
                                                  HANDLE event, std::optional<Clock::time_point> deadline,
                                                  bool closable) {
  WSABUF buffer{static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30)), reinterpret_cast<char*>(data)};
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = event;
  ResetEvent(event);
  DWORD bytes = 0;
  DWORD flags = 0;
  int rc = direction == Direction::receive ? WSARecv(socket_, &buffer, 1, &bytes, &flags, &overlapped, nullptr)
                                           : WSASend(socket_, &buffer, 1, &bytes, 0, &overlapped, nullptr);
  if (rc == SOCKET_ERROR) {
    int error = WSAGetLastError();
    if (error != WSA_IO_PENDING) return {Outcome::failed, 0, error};
  }
  HANDLE handles[2] = {event, closeEvent_};
  DWORD timeout = INFINITE;
  if (deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    timeout = static_cast<DWORD>(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
  }
  DWORD woken = WaitForMultipleObjects(closable ? 2 : 1, handles, FALSE, timeout);
  if (woken != WAIT_OBJECT_0) CancelIoEx(reinterpret_cast<HANDLE>(socket_), &overlapped);
  BOOL ok = WSAGetOverlappedResult(socket_, &overlapped, &bytes, TRUE, &flags);
  int error = ok ? 0 : WSAGetLastError();
  if (woken == WAIT_OBJECT_0 + 1) return {Outcome::closed};
  if (woken == WAIT_TIMEOUT) return {Outcome::timedOut};
  if (woken != WAIT_OBJECT_0) return {Outcome::failed, 0, static_cast<int>(GetLastError())};
  if (!ok) return {Outcome::failed, 0, error};
  return {Outcome::done, bytes};
}

Result<> SchannelStream::sendAll(std::span<const std::uint8_t> data, HANDLE event,
                                 std::optional<Clock::time_point> deadline, bool closable) {
  while (!data.empty()) {
    Transfer sent = transfer(Direction::send, const_cast<std::uint8_t*>(data.data()), data.size(), event, deadline,
                             closable);
    switch (sent.outcome) {
      case Outcome::done:
        data = data.subspan(std::min<std::size_t>(sent.bytes, data.size()));
        break;
      case Outcome::closed:
        return std::unexpected(closedError());
      case Outcome::timedOut:
        return std::unexpected(timeoutError());
      case Outcome::failed:
        return fail("write: " + systemMessage(static_cast<DWORD>(sent.error)));
    }
  }
  return {};
}

Result<std::size_t> SchannelStream::receiveMore(std::optional<Clock::time_point> deadline, bool closable) {
  constexpr std::size_t chunk = 16 * 1024 + 512;
  std::size_t had = incoming_.size();
  incoming_.resize(had + chunk);
  Transfer received = transfer(Direction::receive, incoming_.data() + had, chunk, readEvent_, deadline, closable);
  incoming_.resize(had + (received.outcome == Outcome::done ? received.bytes : 0));
  switch (received.outcome) {
    case Outcome::done:
      return received.bytes;
    case Outcome::closed:
      return std::unexpected(closedError());
    case Outcome::timedOut:
      return fail("tls: handshake timed out", ErrorKind::timedOut);
    case Outcome::failed:
      break;
  }
  return fail("read: " + systemMessage(static_cast<DWORD>(received.error)));
}

Result<> SchannelStream::sendToken(SecBuffer& token, std::optional<Clock::time_point> deadline) {
  ContextBuffer owner{token.pvBuffer};
  if (token.cbBuffer == 0 || token.pvBuffer == nullptr) return {};
  return sendAll({static_cast<const std::uint8_t*>(token.pvBuffer), token.cbBuffer}, writeEvent_, deadline, false);
}

// Feeds what has arrived to the handshake until it completes, reading more as it asks. Used for the
// first handshake and for the messages a TLS 1.3 server sends after it (tickets, key updates).
Result<> SchannelStream::continueHandshake(std::optional<Clock::time_point> deadline, bool closable) {
  for (;;) {
    if (incoming_.empty()) {
      auto got = receiveMore(deadline, closable);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return fail("tls: handshake: connection closed by the server");
    }
    SecBuffer input[2]{{static_cast<ULONG>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inputDesc{SECBUFFER_VERSION, 2, input};
    SecBuffer output[1]{{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outputDesc{SECBUFFER_VERSION, 1, output};
    ULONG attributes = 0;
    SECURITY_STATUS status =
        InitializeSecurityContextW(&credentials_, &context_, targetName_.empty() ? nullptr : targetName_.data(),
                                   contextRequest, 0, 0, &inputDesc, 0, nullptr, &outputDesc, &attributes, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      ContextBuffer unused{output[0].pvBuffer};
      auto got = receiveMore(deadline, closable);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return fail("tls: handshake: connection closed by the server");
      continue;
    }
    if (auto sent = sendToken(output[0], deadline); !sent) return sent;
    if (FAILED(status)) return fail("tls: handshake: " + securityMessage(status));
    if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer > 0 && input[1].cbBuffer <= incoming_.size()) {
      incoming_.erase(incoming_.begin(), incoming_.end() - input[1].cbBuffer);
    } else {
      incoming_.clear();
    }
    if (status == SEC_E_OK) return {};
    // SEC_I_INCOMPLETE_CREDENTIALS (the server asked for a certificate: we present none) and
    // SEC_I_CONTINUE_NEEDED both go round again.
  }
}

Result<> SchannelStream::handshake(std::string_view host, Clock::time_point deadline) {
  if (readEvent_ == nullptr || writeEvent_ == nullptr || closeEvent_ == nullptr)
    return fail("cannot create events: " + systemMessage(GetLastError()));
  // Overlapped operations carry the stream; the connector may have left the socket non-blocking.
  u_long blocking = 0;
  ioctlsocket(socket_, FIONBIO, &blocking);

  auto credentials = acquireCredentials();
  if (!credentials) return std::unexpected(credentials.error());
  credentials_ = *credentials;
  haveCredentials_ = true;
  if (!isIpLiteral(host)) targetName_ = wide(host);

  SecBuffer output[1]{{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outputDesc{SECBUFFER_VERSION, 1, output};
  ULONG attributes = 0;
  SECURITY_STATUS status =
      InitializeSecurityContextW(&credentials_, nullptr, targetName_.empty() ? nullptr : targetName_.data(),
                                 contextRequest, 0, 0, nullptr, 0, &context_, &outputDesc, &attributes, nullptr);
  if (status != SEC_I_CONTINUE_NEEDED) {
    ContextBuffer unused{output[0].pvBuffer};
    return fail("tls: handshake: " + securityMessage(status));
  }
  haveContext_ = true;
  if (auto sent = sendToken(output[0], deadline); !sent) return sent;
  if (auto done = continueHandshake(deadline, false); !done) return done;

  // Not every SChannel honours the disabled algorithms: refuse what was settled on regardless.
  SecPkgContext_ConnectionInfo connection{};
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK) {
    if (connection.aiExch == CALG_RSA_KEYX) return fail("tls: handshake: the server chose RSA key exchange");
    if (connection.aiCipher == CALG_3DES) return fail("tls: handshake: the server chose 3DES");
  }
  if (auto verified = verifyServer(context_, host); !verified) return verified;
  status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK) return fail("tls: " + securityMessage(status));
  return {};
}

Result<std::size_t> SchannelStream::read(std::span<std::uint8_t> buffer) {
  if (closed_.load()) return std::unexpected(closedError());
  for (;;) {
    if (plainOffset_ < plain_.size()) {
      std::size_t n = std::min(buffer.size(), plain_.size() - plainOffset_);
      std::memcpy(buffer.data(), plain_.data() + plainOffset_, n);
      plainOffset_ += n;
      return n;
    }
    if (peerEnded_) return std::unexpected(endOfStream());
    if (buffer.empty()) return 0;

    if (!incoming_.empty()) {
      SecBuffer parts[4]{{static_cast<ULONG>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
                         {0, SECBUFFER_EMPTY, nullptr},
                         {0, SECBUFFER_EMPTY, nullptr},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
      SECURITY_STATUS status;
      {
        std::lock_guard lock(contextMutex_);
        status = DecryptMessage(&context_, &desc, 0, nullptr);
      }
      if (status == SEC_E_OK || status == SEC_I_RENEGOTIATE || status == SEC_I_CONTEXT_EXPIRED) {
        const SecBuffer* data = nullptr;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& part : parts) {
          if (part.BufferType == SECBUFFER_DATA && data == nullptr) data = &part;
          if (part.BufferType == SECBUFFER_EXTRA && extra == nullptr) extra = &part;
        }
        plain_.clear();
        plainOffset_ = 0;
        if (data != nullptr && data->cbBuffer > 0) {
          auto* start = static_cast<const std::uint8_t*>(data->pvBuffer);
          plain_.assign(start, start + data->cbBuffer);
        }
        std::size_t extraBytes = extra != nullptr ? std::min<std::size_t>(extra->cbBuffer, incoming_.size()) : 0;
        incoming_.erase(incoming_.begin(), incoming_.end() - static_cast<std::ptrdiff_t>(extraBytes));

        if (status == SEC_I_CONTEXT_EXPIRED) {
          peerEnded_ = true;  // the server's close-notify alert
          continue;
        }
        if (status == SEC_I_RENEGOTIATE) {
          // A TLS 1.3 server's message after the handshake (a ticket or a key update): the
          // handshake machinery takes it, and may answer, which must not interleave with a write.
          std::lock_guard write(writeMutex_);
          std::lock_guard context(contextMutex_);
          if (auto handled = continueHandshake(std::nullopt, true); !handled) return std::unexpected(handled.error());
          continue;
        }
        // Some SChannel builds report the close-notify alert as an empty record with nothing after it.
        if (plain_.empty() && incoming_.empty()) peerEnded_ = true;
        continue;
      }
      if (status != SEC_E_INCOMPLETE_MESSAGE) return fail("tls: read: " + securityMessage(status));
    }

    auto got = receiveMore(std::nullopt, true);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      // The server dropped TCP without the alert: a clean end between records, a cut one inside.
      if (incoming_.empty()) return std::unexpected(endOfStream());
      return std::unexpected(unexpectedEnd());
    }
  }
}

Result<> SchannelStream::writeMore(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(writeMutex_);
    if (closed_.load()) return std::unexpected(closedError());
    if (writeBroken_) return std::unexpected(timeoutError());
    if (held_.size() + data.size() <= maxHeld) {
      held_.insert(held_.end(), data.begin(), data.end());
      return {};
    }
  }
  return write(data);
}

Result<> SchannelStream::write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(writeMutex_);
  // What writeMore() held back leads the first record; it is never sent on its own.
  std::vector<std::uint8_t> lead = std::move(held_);
  held_.clear();
  if (closed_.load()) return std::unexpected(closedError());
  if (writeBroken_) return std::unexpected(timeoutError());
  std::optional<Clock::time_point> deadline;
  if (Clock::rep at = writeDeadline_.load(); at != noDeadline) deadline = Clock::time_point(Clock::duration(at));

  std::vector<std::uint8_t> record;
  while (!data.empty() || !lead.empty()) {
    if (deadline && Clock::now() >= *deadline) {
      writeBroken_ = true;
      return std::unexpected(timeoutError());
    }
    std::size_t size = std::min<std::size_t>(lead.size() + data.size(), sizes_.cbMaximumMessage);
    std::size_t fromData = size - lead.size();
    record.resize(sizes_.cbHeader + size + sizes_.cbTrailer);
    if (!lead.empty()) std::memcpy(record.data() + sizes_.cbHeader, lead.data(), lead.size());
    if (fromData > 0) std::memcpy(record.data() + sizes_.cbHeader + lead.size(), data.data(), fromData);
    SecBuffer parts[4]{{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                       {static_cast<ULONG>(size), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                       {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + size},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
    SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
    if (status != SEC_E_OK) return fail("tls: write: " + securityMessage(status));
    std::size_t total = parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer;
    auto sent = sendAll({record.data(), total}, writeEvent_, deadline, true);
    if (!sent) {
      if (sent.error().kind == ErrorKind::timedOut) writeBroken_ = true;
      return sent;
    }
    data = data.subspan(fromData);
    lead.clear();
  }
  return {};
}

void SchannelStream::sendCloseNotify() {
  DWORD shutdownToken = SCHANNEL_SHUTDOWN;
  SecBuffer control[1]{{sizeof shutdownToken, SECBUFFER_TOKEN, &shutdownToken}};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, control};
  SecBuffer output[1]{{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc outputDesc{SECBUFFER_VERSION, 1, output};
  {
    std::lock_guard lock(contextMutex_);
    if (ApplyControlToken(&context_, &controlDesc) != SEC_E_OK) return;
    ULONG attributes = 0;
    InitializeSecurityContextW(&credentials_, &context_, targetName_.empty() ? nullptr : targetName_.data(),
                               contextRequest, 0, 0, nullptr, 0, nullptr, &outputDesc, &attributes, nullptr);
  }
  (void)sendToken(output[0], Clock::now() + closeNotifyLimit);
}

void SchannelStream::close() {
  if (closed_.exchange(true)) return;
  if (closeEvent_ != nullptr) SetEvent(closeEvent_);  // a blocked read or write fails at once
  {
    // Only when no write is under way: the alert must not land inside another record.
    std::unique_lock write(writeMutex_, std::try_to_lock);
    if (write.owns_lock() && haveContext_ && sizes_.cbMaximumMessage != 0 && !writeBroken_) sendCloseNotify();
  }
  shutdown(socket_, SD_BOTH);
}

}  // namespace

// SChannel's credentials are acquired per connection; nothing is shared to build ahead.
void prepareTlsClient() {}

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
}

Result<std::unique_ptr<Stream>> tlsClient(NativeSocket socket, std::string_view host, Clock::time_point deadline) {
  auto stream = std::make_unique<SchannelStream>(static_cast<SOCKET>(socket));
  if (auto ready = stream->handshake(host, deadline); !ready) return std::unexpected(ready.error());
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace hv::platform
