#pragma once
// The program's two requests to the relay: the protocol query, which asks what a token grants,
// and the token handshake, which turns a relay connection into a tunnel.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "relay/frame.hpp"

namespace hv::relay {

// How long the protocol query waits for the relay's answer before giving up.
inline constexpr std::chrono::seconds protocolAnswerTimeout{30};

// Asks a fresh relay connection which protocol `token` grants.
Result<std::string> getProtocol(std::string_view token);

// The query on an already dialled connection, which it closes: the part of getProtocol after the
// dial. An answer that takes longer than `answerTimeout` fails the query.
Result<std::string> runProtocolQuery(Connection& conn, std::string_view token,
                                     std::chrono::milliseconds answerTimeout);

// Sends the frame that turns an open relay connection into a tunnel for `token`.
Result<> sendTokenHandshake(Connection& conn, std::string_view token);

}  // namespace hv::relay
