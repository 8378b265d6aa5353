/*
 * Runs the handler executable through run and sorts each line of its standard error by form: log
 * lines first, then lines opening with a box kind, and all the rest as stray; expectNormalEnd then
 * requires an exit in time with status 0 and no stray lines.
 */
#include "support/handler_run.hpp"

#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace hv::test {

bool isLogLine(const std::string& line) {
  // regex_match needs the whole line to fit: a date, a time, a .cpp or .hpp file name, a line
  // number, a colon and then any text.
  static const std::regex format(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [\w.+-]+\.(cpp|hpp):\d+: .*)");
  return std::regex_match(line, format);
}

std::string errorBox(const std::string& caption, const std::string& text) {
  return "error: " + caption + ": " + text;
}

void expectNormalEnd(const HandlerRun& run) {
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_THAT(run.stray, testing::IsEmpty()) << run.result.err;
}

HandlerRun runHandler(const std::vector<std::string>& args, const Environment& env,
                      std::chrono::milliseconds limit) {
  HandlerRun run{.result = hv::test::run(handlerExe(), args, env, limit)};
  std::istringstream lines(run.result.err);
  for (std::string line; std::getline(lines, line);) {
    if (isLogLine(line)) {
      run.logs.push_back(line);
    } else if (line.starts_with("error: ") || line.starts_with("warning: ") || line.starts_with("information: ")) {
      run.boxes.push_back(line);
    } else {
      run.stray.push_back(line);
    }
  }
  return run;
}

}  // namespace hv::test
