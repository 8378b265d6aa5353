#pragma once
// Errors travel as values: every operation that can fail returns hv::Result<T>.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"

namespace hv {

// What a caller may need to tell apart beyond the text.
enum class ErrorKind {
  other,
  endOfStream,    // the peer closed before the first byte of a unit: "EOF"
  unexpectedEnd,  // the peer closed in the middle of a unit: "unexpected EOF"
  timedOut,       // a deadline passed
  proxy,          // a proxy on the way to the relay refused or failed; the text says how
  direct,         // the relay, tried with no proxy on the way, could not be connected to
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error{std::move(message), kind});
}

// "context: cause", keeping the cause's kind so callers can still tell an end of stream.
inline Error wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message;
  return Error{std::move(message), cause.kind};
}

inline Error endOfStream() { return Error{"EOF", ErrorKind::endOfStream}; }
inline Error unexpectedEnd() { return Error{"unexpected EOF", ErrorKind::unexpectedEnd}; }
inline Error timeoutError() { return Error{"i/o timeout", ErrorKind::timedOut}; }

// A system's message ("Connection refused") as the middle of one of our sentences.
inline std::string lowerFirstLetter(std::string text) {
  if (!text.empty()) text[0] = toLowerAscii(text[0]);
  return text;
}

}  // namespace hv
