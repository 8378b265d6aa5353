// The owner of a loopback client: the system's TCP table names the process that holds the
// client's end, and that process's token names its user.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/connection_table.hpp"
#include "platform/peer.hpp"
#include "platform/poll_timeout.hpp"
#include "platform/socket_endpoint.hpp"
#include "platform/windows/win32.hpp"

namespace hv::platform {

namespace {

std::uint16_t tablePort(DWORD port) { return ntohs(static_cast<u_short>(port)); }

// The owner is a process id; 0 (the idle process) is what the table gives for sockets it
// attributes to nobody.
std::optional<std::uint64_t> tableOwner(DWORD pid) {
  if (pid == 0) return std::nullopt;
  return pid;
}

// One family's connections with their owning processes.
Result<std::vector<ConnectionRow>> connectionTable(ULONG family) {
  std::vector<char> buffer(16 * 1024);
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 5 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    status = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    // The table may grow between the calls: leave room.
    if (status == ERROR_INSUFFICIENT_BUFFER) buffer.resize(size + size / 2 + 1024);
  }
  if (status != NO_ERROR) return fail("GetExtendedTcpTable: " + windows::systemMessage(status));
  std::vector<ConnectionRow> rows;
  if (family == AF_INET) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      std::array<std::uint8_t, 4> local, remote;
      std::memcpy(local.data(), &row.dwLocalAddr, 4);
      std::memcpy(remote.data(), &row.dwRemoteAddr, 4);
      rows.push_back({ipv4Endpoint(local, tablePort(row.dwLocalPort)),
                      ipv4Endpoint(remote, tablePort(row.dwRemotePort)), tableOwner(row.dwOwningPid)});
    }
  } else {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      std::array<std::uint8_t, 16> local, remote;
      std::memcpy(local.data(), row.ucLocalAddr, 16);
      std::memcpy(remote.data(), row.ucRemoteAddr, 16);
      rows.push_back({ipv6Endpoint(local, tablePort(row.dwLocalPort)),
                      ipv6Endpoint(remote, tablePort(row.dwRemotePort)), tableOwner(row.dwOwningPid)});
    }
  }
  return rows;
}

// The TOKEN_USER of a process, or nothing when its token cannot be read.
std::optional<std::vector<BYTE>> tokenUser(HANDLE process) { return windows::tokenInformation(process, TokenUser); }

PSID sidOf(std::vector<BYTE>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

OwnerVerdict judgeProcess(std::uint64_t pid, std::vector<BYTE>& self) {
  if (pid == GetCurrentProcessId()) return OwnerVerdict::thisUser;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Gone, or closed to us: another user's processes usually are.
  if (process == nullptr) return OwnerVerdict::unknown;
  auto user = tokenUser(process);
  CloseHandle(process);
  if (!user) return OwnerVerdict::unknown;
  return EqualSid(sidOf(*user), sidOf(self)) ? OwnerVerdict::thisUser : OwnerVerdict::otherUser;
}

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Result<std::string> readHostFile(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(windows::systemMessage(GetLastError()));
  std::string text;
  char chunk[8192];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  CloseHandle(file);
  return text;
}

// Wine keeps every socket of this user's Windows programs in its server process, so its table
// names no owning process. The host's own table still names the user of every socket: ours and
// the client's are the same user exactly when the client is one of this user's programs.
Result<bool> askWineHost(const TcpEndpoint& ours, const TcpEndpoint& peer) {
  auto rows = readProcNetTables([](const std::string& name) -> std::optional<std::string> {
    auto text = readHostFile((L"\\\\?\\unix\\proc\\net\\" + std::wstring(name.begin(), name.end())).c_str());
    if (!text) return std::nullopt;
    return std::move(*text);
  });
  if (!rows || rows->empty()) return fail("cannot read the host's connection table");
  return peerSharesOurOwner(*rows, ours, peer);
}

}  // namespace

Result<bool> peerIsThisUser(NativeSocket accepted) {
  SOCKET socket = static_cast<SOCKET>(accepted);
  sockaddr_storage ourAddress{}, peerAddress{};
  int ourSize = sizeof ourAddress, peerSize = sizeof peerAddress;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&ourAddress), &ourSize) != 0 ||
      getpeername(socket, reinterpret_cast<sockaddr*>(&peerAddress), &peerSize) != 0) {
    return fail("cannot read the connection's addresses: " + windows::systemMessage(WSAGetLastError()));
  }
  auto ours = endpointOf(ourAddress);
  auto peer = endpointOf(peerAddress);
  if (!ours || !peer) return fail("not a TCP connection");

  auto self = tokenUser(GetCurrentProcess());
  if (!self) return fail("cannot read this program's user: " + windows::systemMessage(GetLastError()));
  // Both families: a dual-stack socket's IPv4 connections may be listed in either table.
  std::vector<ConnectionRow> rows;
  std::string tableFailure;
  for (ULONG family : {AF_INET, AF_INET6}) {
    auto table = connectionTable(family);
    if (table) {
      rows.insert(rows.end(), table->begin(), table->end());
    } else {
      tableFailure = "; " + table.error().message;
    }
  }
  auto verdict = peerOwnerIsThisUser(rows, *ours, *peer, [&](std::uint64_t pid) { return judgeProcess(pid, *self); });
  if (!verdict) verdict = std::unexpected(Error{verdict.error().message + tableFailure});
  if (verdict || !underWine()) return verdict;
  auto host = askWineHost(*ours, *peer);
  if (!host) return fail(verdict.error().message + "; " + host.error().message);
  return host;
}

// Windows keeps no count it hands out cheaply; a reset there drops the receiver's unread bytes in
// any case.
std::optional<std::size_t> unsentBytes(NativeSocket) { return std::nullopt; }

bool waitReadable(NativeSocket socket, std::chrono::steady_clock::time_point deadline) {
  WSAPOLLFD watched{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  for (;;) {
    auto timeout = pollTimeout(deadline);
    if (!timeout) return false;
    int ready = ::WSAPoll(&watched, 1, *timeout);
    if (ready != 0) return true;  // input, an end or an error: the read that follows says which
  }
}

Result<std::size_t> sendSome(NativeSocket socket, std::span<const std::uint8_t> data,
                             std::chrono::steady_clock::time_point deadline) {
  auto s = static_cast<SOCKET>(socket);
  int size = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
  for (;;) {
    auto timeout = pollTimeout(deadline);
    if (!timeout) return std::unexpected(timeoutError());
    WSAPOLLFD watched{s, POLLWRNORM, 0};
    if (::WSAPoll(&watched, 1, *timeout) == 0) continue;
    // Windows has no send that leaves a blocking socket's mode alone and does not wait: a send
    // larger than the room there is waits for as long as the socket's send timeout lets it.
    timeout = pollTimeout(deadline);
    DWORD limit = !timeout ? 1 : *timeout < 0 ? 0 : static_cast<DWORD>(std::max(*timeout, 1));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    int sent = ::send(s, reinterpret_cast<const char*>(data.data()), size, 0);
    if (sent != SOCKET_ERROR) return static_cast<std::size_t>(sent);
    int error = ::WSAGetLastError();
    if (error == WSAETIMEDOUT) return std::unexpected(timeoutError());
    if (error != WSAEWOULDBLOCK) return fail(lowerFirstLetter(windows::systemMessage(static_cast<DWORD>(error))));
  }
}

}  // namespace hv::platform
