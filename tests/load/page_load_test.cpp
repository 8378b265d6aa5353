// Five hundred requests for the noVNC page's files at once, ranged ones among them, to the built
// program's loopback server while its WebSocket bridge carries data: every answer is exact.

#include <atomic>
#include <cctype>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "load/load_support.hpp"
#include "novnc/tree.hpp"

namespace hv::test {
namespace {

namespace http = boost::beast::http;

// Sets how many client threads run; the start latch's count and the size of the problems vector
// both follow it.
constexpr int concurrentRequests = 500;

// One request to send: a method, a target path and an optional Range value, where an empty range
// means a plain request for the whole file.
struct Ask {
  std::string method = "GET";
  std::string target;
  std::string range;  // the Range header's value, when any
};

// The tree's files with names that need no escaping, largest first so the big ones are in play.
std::vector<novnc::Entry> plainFiles() {
  std::vector<novnc::Entry> files;
  for (const auto& entry : novnc::entries()) {
    // Files under 64 bytes are skipped so that every range asked below lies inside the file. For a
    // 64-byte file the two-range ask covers bytes 0-9 and 32-41, which do not overlap.
    if (entry.directory || !entry.path.starts_with("novnc/") || entry.data.size() < 64) continue;
    bool plain = std::all_of(entry.path.begin(), entry.path.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_';
    });
    if (plain) files.push_back(entry);
  }
  // Sorting by size, largest first, puts the biggest files at the lowest indices, and only the
  // first 40 indices are ever picked.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.data.size() > b.data.size(); });
  return files;
}

// What a correct answer to `ask` for `file` holds; empty when it is right.
std::string check(const Ask& ask, const novnc::Entry& file, const http::response<http::string_body>& response) {
  std::string_view data = file.data;
  auto fail = [&](const std::string& why) { return ask.method + " " + ask.target + " " + ask.range + ": " + why; };
  // For HEAD the parser skips the body, so only the status and the Content-Length can be compared
  // with the file.
  if (ask.method == "HEAD") {
    if (response.result_int() != 200) return fail("status " + std::to_string(response.result_int()));
    if (response[http::field::content_length] != std::to_string(data.size())) return fail("length");
    return {};
  }
  if (ask.range.empty()) {
    if (response.result_int() != 200) return fail("status " + std::to_string(response.result_int()));
    if (response.body() != data) return fail("body differs");
    if (response[http::field::accept_ranges] != "bytes") return fail("no Accept-Ranges");
    return {};
  }
  // Every ranged ask here must come back as 206, whether it names one range or two.
  if (response.result_int() != 206) return fail("status " + std::to_string(response.result_int()));
  if (ask.range.find(',') == std::string::npos) {
    // "bytes=-N": the last N bytes; "bytes=A-B": A to B.
    std::string spec = ask.range.substr(6);
    std::size_t first, last;
    if (spec.starts_with('-')) {
      std::size_t n = std::stoul(spec.substr(1));
      // A suffix longer than the file means the whole file. For a 1000-byte file, "bytes=-251"
      // gives first 749 and last 999.
      first = data.size() - std::min(n, data.size());
      last = data.size() - 1;
    } else {
      first = std::stoul(spec.substr(0, spec.find('-')));
      // The end is clamped to the last byte. For a 100-byte file, "bytes=33-132" expects bytes
      // 33-99 and "bytes 33-99/100".
      last = std::min<std::size_t>(std::stoul(spec.substr(spec.find('-') + 1)), data.size() - 1);
    }
    if (response.body() != data.substr(first, last - first + 1)) return fail("range body differs");
    std::string expected = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(data.size());
    if (response[http::field::content_range] != expected) return fail("Content-Range " + std::string(response[http::field::content_range]));
    return {};
  }
  // Two ranges: a multipart answer holding both slices, in order, each with its Content-Range.
  std::string type(response[http::field::content_type]);
  if (!type.starts_with("multipart/byteranges; boundary=")) return fail("type " + type);
  const std::string& body = response.body();
  std::size_t second = data.size() / 2;
  std::string slices[2] = {std::string(data.substr(0, 10)), std::string(data.substr(second, 10))};
  std::string ranges[2] = {"bytes 0-9/" + std::to_string(data.size()),
                           "bytes " + std::to_string(second) + "-" + std::to_string(second + 9) + "/" + std::to_string(data.size())};
  std::size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    // Each search starts where the previous part was found, so the second slice must follow the
    // first. The ten bytes after the blank line that closes a part's headers must equal the slice.
    at = body.find("Content-Range: " + ranges[i] + "\r\n", at);
    if (at == std::string::npos) return fail("part " + std::to_string(i) + " missing");
    at = body.find("\r\n\r\n", at);
    if (at == std::string::npos || body.compare(at + 4, 10, slices[i]) != 0) return fail("part " + std::to_string(i) + " differs");
  }
  return {};
}

TEST(PageLoad, FiveHundredConcurrentRequestsWhileTheBridgeCarriesData) {
  // The bridge: the page's data goes to an echo service and comes back for as long as the test runs.
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"page=vnc,target=echo"}}, "page"));
  auto port = link.openedPort();
  ASSERT_TRUE(port);
  PageSocket page;
  ASSERT_TRUE(page.open(*port));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> echoed{0};
  // Until `stop` is set, this thread sends 256 KiB batches in 10 KiB messages with a fresh seed
  // each round. A reader thread counts the echoed bytes until the connection ends.
  std::thread bridgeTraffic([&] {
    int nonBinary = 0;
    std::thread reader([&] { echoed = page.receiveAll(nonBinary).bytes; });
    std::uint64_t seed = 40;
    while (!stop) page.sendPattern(256 * 1024, seed++, 10 * 1024);
    // Closing the page ends the bridge, and with it the program.
    boost::system::error_code ec;
    page.socket.shutdown(tcp::socket::shutdown_send, ec);
    reader.join();
  });

  auto files = plainFiles();
  ASSERT_GE(files.size(), 20u);
  std::vector<std::pair<Ask, const novnc::Entry*>> asks;
  for (int i = 0; i < concurrentRequests; ++i) {
    // With at least 40 files, this uses the 40 largest, and each file always gets the same kind of
    // ask because 40 is a multiple of 5. With 25 files, i=67 gives 27, then 2.
    const novnc::Entry& file = files[static_cast<std::size_t>(i) % 40 % files.size()];
    Ask ask{.target = "/" + std::string(file.path)};
    std::size_t size = file.data.size();
    // The cycle of asks is: whole file, 100 bytes from a third in, the last quarter plus one byte,
    // two 10-byte slices, and HEAD.
    switch (i % 5) {
      case 0: break;
      case 1: ask.range = "bytes=" + std::to_string(size / 3) + "-" + std::to_string(size / 3 + 99); break;
      case 2: ask.range = "bytes=-" + std::to_string(size / 4 + 1); break;
      case 3: ask.range = "bytes=0-9," + std::to_string(size / 2) + "-" + std::to_string(size / 2 + 9); break;
      case 4: ask.method = "HEAD"; break;
    }
    asks.emplace_back(ask, &file);
  }

  std::latch ready(concurrentRequests);
  // Each thread writes only its own slot, so no lock is needed.
  std::vector<std::string> problems(concurrentRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < concurrentRequests; ++i) {
    clients.emplace_back([&, i] {
      const auto& [ask, file] = asks[static_cast<std::size_t>(i)];
      asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(loopback(*port), ec);
      // A thread waits even when its connect failed; returning first would leave the latch short
      // and block the others forever.
      ready.arrive_and_wait();  // every connection open before the first request goes out
      if (ec) {
        problems[i] = "connect: " + ec.message();
        return;
      }
      std::string request = ask.method + " " + ask.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                            "\r\n" + (ask.range.empty() ? "" : "Range: " + ask.range + "\r\n") + "\r\n";
      asio::write(socket, asio::buffer(request), ec);
      http::response_parser<http::string_body> parser;
      // The limit is raised so that a large file's full body can be read in one response.
      parser.body_limit(64 * MiB);
      parser.skip(ask.method == "HEAD");
      boost::beast::flat_buffer buffer;
      // The read is skipped when the write already failed, so that error is the one reported.
      if (!ec) http::read(socket, buffer, parser, ec);
      if (ec) {
        problems[i] = ask.method + " " + ask.target + ": " + ec.message();
        return;
      }
      problems[i] = check(ask, *file, parser.get());
    });
  }
  // The bridge keeps sending until every client is done, so every request meets live bridge
  // traffic.
  for (auto& client : clients) client.join();
  stop = true;
  bridgeTraffic.join();

  int wrong = 0;
  for (const auto& problem : problems) {
    // Only the first ten problems are reported, while all of them are counted.
    if (!problem.empty() && ++wrong <= 10) ADD_FAILURE() << problem;
  }
  EXPECT_EQ(wrong, 0) << "of " << concurrentRequests;
  EXPECT_GT(echoed.load(), 0u) << "the bridge carried nothing";
  // Closing the page must lead the program to exit with status 0.
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  std::printf("[ LOAD ] %d concurrent page requests answered exactly; the bridge echoed %llu bytes meanwhile\n",
              concurrentRequests - wrong, static_cast<unsigned long long>(echoed.load()));
}

}  // namespace
}  // namespace hv::test
