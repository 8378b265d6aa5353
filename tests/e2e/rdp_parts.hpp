#pragma once
// The parts of the Remote Desktop tests: virtual X displays that can be looked at, a known picture
// for the server to share, and freerdp's shadow server sharing it.

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/tunnel_link.hpp"

namespace hv::test {

struct Rgb {
  int r, g, b;
};

inline bool near(Rgb got, Rgb want) {
  // The session's codecs may shift a colour a little.
  return std::abs(got.r - want.r) <= 24 && std::abs(got.g - want.g) <= 24 && std::abs(got.b - want.b) <= 24;
}

inline std::string hex(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

inline std::string show(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The server's screen: left half orange, right half blue, which no blank or half-drawn window shows.
constexpr int screenWidth = 320;
constexpr int screenHeight = 240;
constexpr Rgb left{255, 136, 0};
constexpr Rgb right{0, 68, 204};
constexpr std::array<std::array<int, 2>, 2> probePoints{{{screenWidth / 4, screenHeight / 2}, {screenWidth * 3 / 4, screenHeight / 2}}};

// Where `program` is on the search path, leaving out the tests' own stand-ins.
inline std::optional<std::string> realProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  std::string standins = std::filesystem::weakly_canonical(sourceDir() + "/tests/fake-desktop").string();
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir = rest.substr(0, colon);
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::error_code ec;
    std::string candidate = dir + "/" + program;
    if (std::filesystem::weakly_canonical(dir, ec).string() == standins) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A virtual X display that stays up when its last client leaves (so the picture stays too).
class VirtualDisplay {
 public:
  testing::AssertionResult start(int width, int height) {
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    if (!xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, {}, "/dev/null")) {
      return testing::AssertionFailure() << xvfb_.error();
    }
    auto number = xvfb_.waitForLine([](std::string_view line) { return !line.empty(); }, 15s);
    if (!number) return testing::AssertionFailure() << "Xvfb named no display";
    name_ = ":" + *number;
    return testing::AssertionSuccess();
  }
  const std::string& name() const { return name_; }

  // The colours at `points` of the whole screen as it shows now.
  std::optional<std::vector<Rgb>> colours(const std::string& shotFile) {
    RunResult shot = run("import", {"-display", name_, "-window", "root", shotFile}, {}, 15s);
    if (shot.status != 0) return std::nullopt;
    std::string format;
    for (auto [x, y] : probePoints) {
      for (char channel : {'r', 'g', 'b'}) {
        format += "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}." + channel + "+0.5)] ";
      }
    }
    RunResult read = run("convert", {shotFile, "-format", format, "info:"}, {}, 15s);
    if (read.status != 0) return std::nullopt;
    std::istringstream values(read.out);
    std::vector<Rgb> out(probePoints.size());
    for (auto& c : out) values >> c.r >> c.g >> c.b;
    if (!values) return std::nullopt;
    return out;
  }

  // Waits up to `limit` for the screen to show the known picture; what it showed last otherwise.
  testing::AssertionResult waitForPicture(const std::string& shotFile, std::chrono::milliseconds limit) {
    std::string last = "no screenshot";
    for (auto until = Clock::now() + limit;; std::this_thread::sleep_for(250ms)) {
      if (auto seen = colours(shotFile)) {
        if (near((*seen)[0], left) && near((*seen)[1], right)) return testing::AssertionSuccess();
        last = show((*seen)[0]) + " and " + show((*seen)[1]);
      }
      if (Clock::now() >= until) {
        return testing::AssertionFailure() << name_ << " shows " << last << ", not " << show(left) << " and " << show(right);
      }
    }
  }

 private:
  Child xvfb_;
  std::string name_;
};

// freerdp's shadow server sharing `display`, limited to `security` ("tls", "rdp" or "nla"). Only
// NLA checks a login: the client's throw-away one, user "hv" with password "hv".
class ShadowServer {
 public:
  testing::AssertionResult start(const VirtualDisplay& display, const std::string& security) {
    Environment env;
    env.set["DISPLAY"] = display.name();
    env.set["HOME"] = home_.path();  // its made-up certificate goes there
    std::vector<std::string> login{"-auth"};
    if (security == "nla") {
      // The user's NT hash: MD4 of the password in UTF-16LE.
      std::ofstream(home_.path() + "/sam") << "hv::aad3b435b51404eeaad3b435b51404ee:2af6ffcd74ab531ac36458bab39d2fa0:::\n";
      login = {"+auth", "/sam-file:" + home_.path() + "/sam"};
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freeLoopbackPort();
      server_ = std::make_unique<Child>();
      std::vector<std::string> args{"/port:" + std::to_string(port_), "/bind-address:127.0.0.1", "/sec:" + security};
      args.insert(args.end(), login.begin(), login.end());
      if (!server_->start("freerdp-shadow-cli", args, env, home_.path() + "/server.log")) {
        return testing::AssertionFailure() << server_->error();
      }
      for (auto until = Clock::now() + 10s; Clock::now() < until && server_->running(); std::this_thread::sleep_for(50ms)) {
        asio::io_context io;
        tcp::socket probe(io);
        boost::system::error_code ec;
        probe.connect(loopback(port_), ec);
        if (!ec) return testing::AssertionSuccess();
        server_->waitExit(0ms);
      }
      server_->stop();  // the port was taken meanwhile, or the server failed: try again
    }
    return testing::AssertionFailure() << "the RDP server did not listen: " << log();
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readFile(home_.path() + "/server.log").value_or(""); }

 private:
  TempDir home_{"hv-rdp-server"};
  std::unique_ptr<Child> server_;
  int port_ = 0;
};

// Paints the known picture on `display`'s root window and waits until it shows.
inline testing::AssertionResult showKnownPicture(VirtualDisplay& display, const std::string& dir) {
  std::string picture = dir + "/screen.png";
  std::string halves = "rectangle " + std::to_string(screenWidth / 2) + ",0 " + std::to_string(screenWidth - 1) + "," +
                       std::to_string(screenHeight - 1);
  if (run("convert", {"-size", std::to_string(screenWidth) + "x" + std::to_string(screenHeight), "xc:" + hex(left),
                      "-fill", hex(right), "-draw", halves, picture}).status != 0) {
    return testing::AssertionFailure() << "convert could not draw the picture";
  }
  // The picture becomes the root window's background; `display` answers 1 even when it worked.
  run("display", {"-display", display.name(), "-window", "root", picture});
  return display.waitForPicture(dir + "/server-shot.png", 10s);
}

// Keeps a screenshot for a look after the run.
inline void keepArtifact(const std::string& file, const std::string& name) {
  std::error_code ignored;
  std::filesystem::create_directories(binaryDir() + "/artifacts", ignored);
  std::filesystem::copy_file(file, binaryDir() + "/artifacts/" + name, std::filesystem::copy_options::overwrite_existing,
                             ignored);
}

}  // namespace hv::test
