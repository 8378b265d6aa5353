#pragma once
// Who may use a link's loopback ports: the user's own processes, and nobody else on the machine.

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace hv::local {

// Whether an accepted loopback connection comes from one of this user's processes; an error when
// its owner cannot be found.
using PeerCheck = std::function<Result<bool>(boost::asio::ip::tcp::socket& accepted)>;

// The system's answer, from the connection's address pair.
Result<bool> ownedByThisUser(boost::asio::ip::tcp::socket& accepted);

// True when `check` admits `accepted`. Otherwise `accepted` is closed at once and one line is
// logged naming `port` ("the tunnel port", say).
bool admitLocalConnection(boost::asio::ip::tcp::socket& accepted, const PeerCheck& check, std::string_view port);

}  // namespace hv::local
