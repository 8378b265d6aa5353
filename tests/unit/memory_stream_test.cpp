// The in-memory relay connection's read deadline, which the protocol query's time limit stands on
// in the relay tests.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/memory_stream.hpp"
#include "support/read_deadline.hpp"

namespace hv::test {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

TEST(MemoryStream, ReadDeadline) {
  struct Case {
    const char* name;
    Clock::duration pieceAfter;  // from the read's start; 0: fed before it
    Clock::duration deadline;    // from the read's start
    bool clearedBeforeTheRead;
    bool timesOut;
  };
  const Case cases[] = {
      {"a piece before the deadline", 50ms, 5s, false, false},
      {"no piece before the deadline", 1s, 200ms, false, true},
      {"a cleared deadline waits for the piece", 400ms, 100ms, true, false},
      {"a piece already fed is read past the deadline", 0ms, -1s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream conn;
    std::thread peer;
    if (c.pieceAfter == 0ms) {
      conn.feed("data");
    } else {
      peer = std::thread([&] {
        std::this_thread::sleep_for(c.pieceAfter);
        conn.feed("data");
      });
    }
    std::uint8_t buffer[16];
    auto got = readUnderDeadline(conn, buffer, c.deadline, c.clearedBeforeTheRead, c.timesOut);
    if (peer.joinable()) peer.join();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(std::string(buffer, buffer + *got), "data");
  }
}

}  // namespace
}  // namespace hv::test
