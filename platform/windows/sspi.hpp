#pragma once
// The few SSPI values and shapes the SChannel stream and the proxy's logon authentication work
// with, spelled out without the system's headers so that their logic also builds (and is tested)
// elsewhere. The Windows build checks every value against the SDK's.

#include <cstdint>

namespace hv::platform::sspi {

using Status = std::int32_t;  // SECURITY_STATUS

inline constexpr Status ok = 0;
inline constexpr Status continueNeeded = 0x00090312;
inline constexpr Status contextExpired = 0x00090317;  // the peer's close-notify
inline constexpr Status incompleteCredentials = 0x00090320;
inline constexpr Status renegotiate = 0x00090321;
inline constexpr Status incompleteMessage = static_cast<Status>(0x80090318u);
inline constexpr Status completeNeeded = 0x00090313;       // CompleteAuthToken, then done
inline constexpr Status completeAndContinue = 0x00090314;  // CompleteAuthToken, then another round

inline constexpr bool failed(Status status) { return status < 0; }

// SecBuffer types.
inline constexpr std::uint32_t emptyBuffer = 0;
inline constexpr std::uint32_t dataBuffer = 1;
inline constexpr std::uint32_t tokenBuffer = 2;
inline constexpr std::uint32_t extraBuffer = 5;
inline constexpr std::uint32_t streamTrailerBuffer = 6;
inline constexpr std::uint32_t streamHeaderBuffer = 7;
inline constexpr std::uint32_t alertBuffer = 17;

// One SecBuffer: its size, type and bytes.
struct Buffer {
  std::uint32_t size = 0;
  std::uint32_t type = emptyBuffer;
  void* data = nullptr;
};

// SecPkgContext_StreamSizes.
struct StreamSizes {
  std::uint32_t header = 0;
  std::uint32_t trailer = 0;
  std::uint32_t maximumMessage = 0;
  std::uint32_t buffers = 0;
  std::uint32_t blockSize = 0;
};

// A credentials or context handle (SecHandle).
struct Handle {
  std::uintptr_t lower = 0;
  std::uintptr_t upper = 0;
};

// AcquireCredentialsHandle: credentials for contexts this side starts.
inline constexpr std::uint32_t credentialsOutbound = 0x00000002;  // SECPKG_CRED_OUTBOUND
// InitializeSecurityContext: the package allocates the output token (freed by FreeContextBuffer).
inline constexpr std::uint32_t requestAllocateMemory = 0x00000100;  // ISC_REQ_ALLOCATE_MEMORY

// The protocol of an established connection, as SecPkgContext_ConnectionInfo names it.
inline constexpr std::uint32_t protocolTls12Client = 0x00000800;
inline constexpr std::uint32_t protocolTls13Client = 0x00002000;

}  // namespace hv::platform::sspi
