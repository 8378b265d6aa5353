#pragma once
// The last line with text in a child's error output, read piece by piece.

#include <cstddef>
#include <string>
#include <string_view>

namespace hv::platform {

// Holds at most one line's first maxLine bytes, so a child that writes without end costs nothing.
class LastLine {
 public:
  void add(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        finishLine();
      } else if (partial_.size() < maxLine) {
        partial_ += c;
      }
    }
  }
  // The last line with text, trailing blanks and carriage return taken off.
  std::string take() {
    finishLine();
    return last_;
  }

 private:
  static constexpr std::size_t maxLine = 1000;
  void finishLine() {
    while (!partial_.empty() && (partial_.back() == '\r' || partial_.back() == ' ' || partial_.back() == '\t')) {
      partial_.pop_back();
    }
    if (!partial_.empty()) last_ = std::move(partial_);
    partial_.clear();
  }
  std::string partial_;
  std::string last_;
};

}  // namespace hv::platform
