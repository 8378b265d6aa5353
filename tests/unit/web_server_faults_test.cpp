// Hostile requests to the page's loopback server: bodies framed two ways at once, lengths and
// chunks the server cannot trust, header floods. Each gets one answer and the connection ends; a
// request hidden behind it is never answered as a request of its own.

#include <sys/socket.h>
#include <sys/time.h>

#include <string>

#include <gtest/gtest.h>

#include "unit/web_test_client.hpp"

namespace hv::test {
namespace {

const novnc::Entry entries[] = {
    {"novnc", {}, true},
    {"novnc/vnc.html", "<!doctype html><title>page</title>", false},
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// How many answers a reply stream holds: their status lines.
int countStatusLines(const std::string& stream) {
  int count = 0;
  for (std::size_t at = stream.find("HTTP/1.1 "); at != std::string::npos; at = stream.find("HTTP/1.1 ", at + 1)) {
    if (at == 0 || stream.compare(at - 2, 2, "\r\n") == 0) ++count;
  }
  return count;
}

struct HostileCase {
  const char* name;
  std::string request;
  int status;  // the one answer's status
};

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, GetsOneAnswerAndTheConnectionEnds) {
  ServerThread server(pageRoutes(entries));
  RawClient client(server.port);
  // A server that waits for more than the client sends fails the test instead of hanging it.
  timeval limit{5, 0};
  ::setsockopt(client.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The smuggled request follows each hostile one in the same write.
  client.write(GetParam().request + "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n");
  boost::system::error_code ignored;
  client.socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::string replies = client.readAll();

  ASSERT_FALSE(replies.empty()) << "no answer at all";
  EXPECT_TRUE(replies.starts_with("HTTP/1.1 " + std::to_string(GetParam().status) + " ")) << replies.substr(0, 200);
  EXPECT_EQ(countStatusLines(replies), 1) << replies;
  EXPECT_EQ(replies.find("smuggled"), std::string::npos) << replies;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Hostile,
    testing::Values(
        HostileCase{"LengthAndChunked",
                    "POST /novnc/ HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    400},
        HostileCase{"ChunkedAndLength",
                    "POST /novnc/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
                    400},
        HostileCase{"TwoLengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 40\r\n\r\n",
                    400},
        HostileCase{"LengthList", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0, 40\r\n\r\n", 400},
        HostileCase{"NegativeLength", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
        HostileCase{"LengthPastAnyNumber",
                    "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
        HostileCase{"BlankBeforeColon", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
                    400},
        HostileCase{"BadChunkSize", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        HostileCase{"ChunkSizePastAnyNumber",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n", 400},
        HostileCase{"ChunksPastTheBodyLimit",
                    "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" +
                        std::string(0x200000, 'x') + "\r\n0\r\n\r\n",
                    413},
        HostileCase{"NulInAHeader", std::string("GET / HTTP/1.1\r\nHost: a\r\nX-A: b\0c\r\n\r\n", 38), 400},
        HostileCase{"HeaderFloodPastTheLimit",
                    "GET / HTTP/1.1\r\nHost: a\r\n" + repeat("X-Flood: 0123456789abcdef\r\n", 4000) + "\r\n", 431},
        HostileCase{"TargetPastTheLimit", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},
        HostileCase{"BlankInTheTarget", "GET /novnc/a b HTTP/1.1\r\nHost: a\r\n\r\n", 400}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// Thousands of small headers under the size limit are simply read: the answer is the usual one,
// and the connection stays usable.
TEST(HeaderFlood, UnderTheLimitIsAnsweredAsUsual) {
  ServerThread server(pageRoutes(entries));
  RawClient client(server.port);
  auto response = client.get("/novnc/vnc.html", repeat("X-Flood: 0123456789abcdef\r\n", 2000));
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "<!doctype html><title>page</title>");
  EXPECT_EQ(client.get("/novnc/vnc.html").result_int(), 200);
}

}  // namespace
}  // namespace hv::test
