#include "local/lingering_close.hpp"

#include <array>
#include <cstdint>

#include "platform/peer.hpp"

namespace hv::local {

void dropUntilClosed(boost::asio::ip::tcp::socket& socket, Clock::time_point deadline) {
  std::array<std::uint8_t, 4096> scrap;
  auto native = static_cast<platform::NativeSocket>(socket.native_handle());
  while (platform::waitReadable(native, deadline)) {
    boost::system::error_code ec;
    // Readable, so this returns at once: bytes to drop, the peer's end, or the error.
    socket.read_some(boost::asio::buffer(scrap), ec);
    if (ec) return;
  }
}

void closeWriteAndWait(boost::asio::ip::tcp::socket& socket, Clock::time_point deadline) {
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return;
  dropUntilClosed(socket, deadline);
}

}  // namespace hv::local
