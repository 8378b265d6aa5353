#pragma once
// Runs the built hv-handler headless and sorts its standard error into message boxes (one line
// "kind: Caption: Text" each), diagnostic log lines, and anything else.

#include <chrono>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace hv::test {

struct HandlerRun {
  RunResult result;
  std::vector<std::string> boxes;   // "error: Invalid URL: ..." as the box would show it
  std::vector<std::string> logs;    // lines in the log format "YYYY/MM/DD HH:MM:SS file.cpp:N: ..."
  std::vector<std::string> stray;   // lines that are neither
};

HandlerRun runHandler(const std::vector<std::string>& args, const Environment& env,
                      std::chrono::milliseconds limit = 30s);

// Every ending of the program is a normal exit with status 0, within the run's limit, and all it
// writes besides its box is log lines.
void expectNormalEnd(const HandlerRun& run);

// Whether `line` has the diagnostic log's format.
bool isLogLine(const std::string& line);

// The box line for an error box with `caption` and `text`.
std::string errorBox(const std::string& caption, const std::string& text);

}  // namespace hv::test
