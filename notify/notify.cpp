#include "notify/notify.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"
#include "platform/lock_file.hpp"
#include "platform/system.hpp"
#include "relay/frame.hpp"

namespace hv::notify {

namespace {

// The lock this process holds, the file it was taken on, and the lock files found unusable
// (each logged once; "" when there is no per-user directory at all).
std::mutex notifyLockMutex;
std::unique_ptr<platform::LockFile> notifyLock;
std::string notifyLockPath;
std::set<std::string> unusableLockPaths;

// Says once per lock path why this process shows no notifications. Called with notifyLockMutex held.
void logUnusableOnce(const std::string& path, const Error& cause) {
  if (unusableLockPaths.insert(path).second) HV_LOG("notifications are not shown:", cause);
}

// The \uXXXX escape at the start of `s`, or -1.
long escapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  for (std::size_t i = 2; i < 6; ++i) {
    if (!isHexDigit(s[i])) return -1;
  }
  return std::stol(std::string(s.substr(2, 4)), nullptr, 16);
}

// The relay's texts are shown even where they are not quite Unicode: invalid UTF-8 and escaped
// surrogates without their partner become U+FFFD instead of failing the whole notification.
std::string repairText(std::string_view payload) {
  std::string valid = utf8::replaceInvalid(payload);
  std::string_view s = valid;
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  while (!s.empty()) {
    char c = s.front();
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      out += c;
      s.remove_prefix(1);
      continue;
    }
    long unit = escapedUnit(s);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long next = escapedUnit(s.substr(6));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out += s.substr(0, 12);
        s.remove_prefix(12);
      } else {
        out += "\\ufffd";
        s.remove_prefix(6);
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      s.remove_prefix(6);
    } else {
      // Any other escape: its first two characters, so an escaped quote never ends the string.
      std::size_t size = s.size() >= 2 ? 2 : 1;
      out += s.substr(0, size);
      s.remove_prefix(size);
    }
  }
  return out;
}

// Replaces the upper-case ASCII letters and the few other characters in `mapped` by their
// ASCII counterparts; every other byte stays, so only a matching text compares equal.
template <std::size_t N>
std::string mapToASCII(std::string_view s, const std::pair<std::string_view, char> (&mapped)[N]) {
  std::string out;
  while (!s.empty()) {
    bool found = false;
    for (const auto& [from, to] : mapped) {
      if (s.starts_with(from)) {
        out += to;
        s.remove_prefix(from.size());
        found = true;
        break;
      }
    }
    if (found) continue;
    char c = s.front();
    out += toLowerAscii(c);
    s.remove_prefix(1);
  }
  return out;
}

// Simple case folding into ASCII: besides A-Z only LATIN SMALL LETTER LONG S (to s) and KELVIN
// SIGN (to k). U+0130 has no simple folding and matches no key.
constexpr std::pair<std::string_view, char> foldedToASCII[] = {{"\xC5\xBF", 's'}, {"\xE2\x84\xAA", 'k'}};

// Simple lower-casing into ASCII: besides A-Z only U+0130 (to i) and KELVIN SIGN (to k).
constexpr std::pair<std::string_view, char> loweredToASCII[] = {{"\xC4\xB0", 'i'}, {"\xE2\x84\xAA", 'k'}};

class NotificationReader {
 public:
  using json = nlohmann::json;

  Notification result;
  std::string failure;

  // The literal null on its own is a notification with nothing in it.
  bool null() { return depth_ == 0 || value(nullptr, "null"); }
  bool boolean(bool) { return value(nullptr, "boolean"); }
  bool number_integer(json::number_integer_t) { return value(nullptr, "number"); }
  bool number_unsigned(json::number_unsigned_t) { return value(nullptr, "number"); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr, "number"); }
  bool string(json::string_t& text) { return value(&text, "string"); }
  bool binary(json::binary_t&) { return value(nullptr, "binary"); }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return nested("object");
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return refuse("array");
    return nested("array");
  }
  bool end_array() {
    --depth_;
    return true;
  }

  bool key(json::string_t& name) {
    if (depth_ == 1) field_ = fieldFor(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    failure = error.what();
    return false;
  }

 private:
  int depth_ = 0;                  // 1 inside the notification object, more inside values we ignore
  std::string* field_ = nullptr;   // the field the current key of the notification object fills

  std::string* fieldFor(const std::string& name) {
    // An exact name folds to itself, so one comparison serves both ways of matching.
    std::string folded = mapToASCII(name, foldedToASCII);
    if (folded == "level") return &result.Level;
    if (folded == "title") return &result.Title;
    if (folded == "message") return &result.Message;
    return nullptr;
  }

  bool value(json::string_t* text, const char* type) {
    if (depth_ == 0) return refuse(type);
    if (depth_ > 1 || field_ == nullptr) return true;
    std::string* field = std::exchange(field_, nullptr);
    if (text != nullptr) {
      *field = std::move(*text);
      return true;
    }
    if (std::string_view(type) == "null") return true;  // leaves the field as it is
    failure = std::string("a notification field cannot hold a JSON ") + type;
    return false;
  }

  bool nested(const char* type) {
    if (depth_ == 1 && field_ != nullptr) {
      failure = std::string("a notification field cannot hold a JSON ") + type;
      return false;
    }
    ++depth_;
    return true;
  }

  bool refuse(const char* type) {
    failure = std::string("a notification is a JSON object, not a ") + type;
    return false;
  }
};

}  // namespace

Result<Notification> decodeNotification(std::string_view payload) {
  // The decoder would skip a byte order mark; a notification never starts with one.
  if (payload.starts_with("\xEF\xBB\xBF")) return fail("a notification cannot start with a byte order mark");
  std::string text = repairText(payload);
  NotificationReader reader;
  if (!nlohmann::json::sax_parse(text, &reader)) {
    return fail(reader.failure.empty() ? "malformed notification" : reader.failure);
  }
  return std::move(reader.result);
}

dialogKind levelKind(std::string_view level) {
  std::string lowered = mapToASCII(level, loweredToASCII);
  if (lowered == "error") return dialogKind::error;
  if (lowered == "warning") return dialogKind::warning;
  return dialogKind::information;
}

Result<std::string> lockPath() {
  auto dir = platform::tempDirectory();
  if (!dir) return std::unexpected(dir.error());
  return platform::joinPath(*dir, "halvora.notify.lock");
}

bool TryAcquireLock(const std::string& path) {
  std::lock_guard guard(notifyLockMutex);
  // The lock is kept once taken: dropping it to try again would let another process in.
  if (notifyLock != nullptr && notifyLockPath == path) return true;
  auto lock = platform::tryLockFile(path);
  if (!lock) {
    // As if another process held the lock; said once, not for every notification.
    logUnusableOnce(path, lock.error());
    return false;
  }
  if (*lock == nullptr) return false;
  notifyLock = std::move(*lock);
  notifyLockPath = path;
  return true;
}

void handleSpecialFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (type != relay::notificationFrame) return;  // before the lock: other frames never touch the file
  auto path = lockPath();
  if (!path) {
    std::lock_guard guard(notifyLockMutex);
    logUnusableOnce("", path.error());
    return;
  }
  handleSpecialFrame(type, payload, *path, [](std::string_view title, std::string_view message, dialogKind kind) {
    showDialog(title, message, kind);
  });
}

void handleSpecialFrame(std::uint8_t type, std::span<const std::uint8_t> payload, const std::string& lockFile,
                        const ShowFunction& show) {
  if (type != relay::notificationFrame) return;
  // The lock comes first, so even a notification that fails to decode makes this process the
  // one that shows them.
  if (!TryAcquireLock(lockFile)) return;
  auto notification =
      decodeNotification(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!notification) return;
  show(notification->Title, notification->Message, levelKind(notification->Level));
}

}  // namespace hv::notify
