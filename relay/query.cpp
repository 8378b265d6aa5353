#include "relay/query.hpp"

#include "log/log.hpp"
#include "relay/dial.hpp"

namespace hv::relay {
namespace {

constexpr auto writeTimeout = std::chrono::seconds(5);

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads the frame, all of it within `limit`: a relay that takes the query and never answers would
// otherwise leave the user's click without an outcome.
Result<relayFrame> readAnswer(Connection& conn, std::chrono::milliseconds limit) {
  conn.setReadDeadline(platform::Clock::now() + limit);
  auto frame = readFramed(conn);
  if (!frame && frame.error().kind == ErrorKind::timedOut) {
    return fail("timed out waiting for the relay's answer", ErrorKind::timedOut);
  }
  return frame;
}

}  // namespace

Result<std::string> getProtocol(std::string_view token) {
  auto conn = dial();
  if (!conn) {
    HV_LOG("TLS connect failed:", conn.error());
    return std::unexpected(conn.error());
  }
  return runProtocolQuery(**conn, token, protocolAnswerTimeout);
}

Result<std::string> runProtocolQuery(Connection& conn, std::string_view token,
                                     std::chrono::milliseconds answerTimeout) {
  conn.setWriteDeadline(platform::Clock::now() + writeTimeout);
  std::string query(token);
  query += " get_protocol";
  if (auto sent = writeFramed(conn, dataFrame, bytesOf(query)); !sent) {
    conn.close();
    return std::unexpected(sent.error());
  }
  auto answer = readAnswer(conn, answerTimeout);
  conn.close();
  if (!answer) return std::unexpected(answer.error());
  // Whatever the frame's type, its payload is the protocol name.
  return std::string(answer->payload.begin(), answer->payload.end());
}

Result<> sendTokenHandshake(Connection& conn, std::string_view token) {
  conn.setWriteDeadline(platform::Clock::now() + writeTimeout);
  auto sent = writeFramed(conn, dataFrame, bytesOf(token));
  conn.clearDeadlines();
  return sent;
}

}  // namespace hv::relay
