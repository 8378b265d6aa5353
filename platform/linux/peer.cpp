#include "platform/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/connection_table.hpp"
#include "platform/poll_timeout.hpp"
#include "platform/linux/file_descriptor.hpp"
#include "platform/linux/read_file.hpp"
#include "platform/socket_endpoint.hpp"

namespace hv::platform {

namespace {

std::string errnoText(int code) { return std::strerror(code); }

// A sock_diag request for the one TCP socket whose own end is `peer` and far end `ours`.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

DiagRequest diagRequest(const TcpEndpoint& ours, const TcpEndpoint& peer) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  inet_diag_req_v2& request = message.request;
  bool v4 = isIPv4(ours) && isIPv4(peer);
  request.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(peer.port);
  request.id.idiag_dport = htons(ours.port);
  std::memcpy(request.id.idiag_src, peer.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  std::memcpy(request.id.idiag_dst, ours.address.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

// One socket the kernel found, read back from its answer so only the exact connection matches.
ConnectionRow diagRow(const inet_diag_msg& found) {
  auto endpoint = [&](const __be32* address, __be16 port) {
    if (found.idiag_family == AF_INET) {
      std::array<std::uint8_t, 4> bytes;
      std::memcpy(bytes.data(), address, 4);
      return ipv4Endpoint(bytes, ntohs(port));
    }
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), address, 16);
    return ipv6Endpoint(bytes, ntohs(port));
  };
  ConnectionRow row{endpoint(found.id.idiag_src, found.id.idiag_sport),
                    endpoint(found.id.idiag_dst, found.id.idiag_dport), std::nullopt};
  // No inode: a socket its program has closed, or one waiting out its time; its uid means nothing.
  if (found.idiag_inode != 0) row.owner = found.idiag_uid;
  return row;
}

// The rows of the kernel's answer, the first `length` bytes of `buffer`.
Result<std::vector<ConnectionRow>> parseDiagAnswer(char* buffer, int length) {
  std::vector<ConnectionRow> rows;
  for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(reply, length); reply = NLMSG_NEXT(reply, length)) {
    if (reply->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
      if (error->error != 0) return fail("sock_diag: " + errnoText(-error->error));
      continue;
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    rows.push_back(diagRow(*static_cast<const inet_diag_msg*>(NLMSG_DATA(reply))));
  }
  if (rows.empty()) return fail("sock_diag: no answer");
  return rows;
}

// Asks the kernel (sock_diag) for the one socket whose own end is `peer` and far end `ours`.
Result<std::vector<ConnectionRow>> askKernel(const TcpEndpoint& ours, const TcpEndpoint& peer) {
  FileDescriptor sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock.valid()) return fail("netlink socket: " + errnoText(errno));
  timeval limit{2, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  DiagRequest message = diagRequest(ours, peer);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail("netlink request: " + errnoText(errno));
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t size;
  do {
    size = ::recv(sock.get(), buffer, sizeof buffer, 0);
  } while (size < 0 && errno == EINTR);
  if (size < 0) return fail("netlink answer: " + errnoText(errno));
  return parseDiagAnswer(buffer, static_cast<int>(size));
}

// The same from /proc/net/tcp and tcp6, for kernels without sock_diag for TCP.
Result<std::vector<ConnectionRow>> readProcTables() {
  auto rows = readProcNetTables([](const std::string& name) { return readWholeFile(("/proc/net/" + name).c_str()); });
  if (!rows) return fail("cannot read /proc/net/tcp");
  return std::move(*rows);
}

}  // namespace

Result<bool> peerIsThisUser(NativeSocket accepted) {
  sockaddr_storage ourAddress{}, peerAddress{};
  socklen_t ourSize = sizeof ourAddress, peerSize = sizeof peerAddress;
  int fd = static_cast<int>(accepted);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ourAddress), &ourSize) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peerAddress), &peerSize) != 0) {
    return fail("cannot read the connection's addresses: " + errnoText(errno));
  }
  auto ours = endpointOf(ourAddress);
  auto peer = endpointOf(peerAddress);
  if (!ours || !peer) return fail("not a TCP connection");

  uid_t self = ::geteuid();
  auto judge = [self](std::uint64_t uid) {
    return uid == self ? OwnerVerdict::thisUser : OwnerVerdict::otherUser;
  };
  // The kernel's answer is final when it gives one; the tables only stand in for a kernel that
  // cannot be asked.
  auto kernelRows = askKernel(*ours, *peer);
  if (kernelRows) return peerOwnerIsThisUser(*kernelRows, *ours, *peer, judge);
  auto procRows = readProcTables();
  if (!procRows) return fail(procRows.error().message + "; " + kernelRows.error().message);
  return peerOwnerIsThisUser(*procRows, *ours, *peer, judge);
}

std::optional<std::size_t> unsentBytes(NativeSocket socket) {
  int queued = 0;
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

bool waitReadable(NativeSocket socket, std::chrono::steady_clock::time_point deadline) {
  pollfd watched{static_cast<int>(socket), POLLIN, 0};
  for (;;) {
    auto timeout = pollTimeout(deadline);
    if (!timeout) return false;
    int ready = ::poll(&watched, 1, *timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read that follows says what failed
  }
}

Result<std::size_t> sendSome(NativeSocket socket, std::span<const std::uint8_t> data,
                             std::chrono::steady_clock::time_point deadline) {
  int fd = static_cast<int>(socket);
  pollfd watched{fd, POLLOUT, 0};
  for (;;) {
    // Without waiting, so that only the poll waits, and only until the deadline.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errnoText(errno));
    // The kernel says a socket is writable only once half of what waits in it has gone, though a
    // send may take a little before that: a page that has not taken that much by the deadline is
    // not reading, and what a last send would squeeze in does not change that.
    auto timeout = pollTimeout(deadline);
    if (!timeout) return std::unexpected(timeoutError());
    int ready = ::poll(&watched, 1, *timeout);
    if (ready == 0) return std::unexpected(timeoutError());
    if (ready < 0 && errno != EINTR) return fail(errnoText(errno));
  }
}

}  // namespace hv::platform
