#pragma once
// Relay notifications shown as message boxes, by one process per user at a time.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/dialog.hpp"

namespace hv::notify {

// What a notification frame carries.
struct Notification {
  std::string Level;    // "error", "warning", anything else is information; compared lower-cased
  std::string Title;    // caption of the box
  std::string Message;  // text of the box
};

// One JSON object (or null) with white space around it. Keys match a field exactly or by
// Unicode simple case folding; later keys win; a null value leaves a field as it is; a field
// holding anything but a string or null fails the whole payload.
Result<Notification> decodeNotification(std::string_view payload);

// The icon a level selects, after Unicode lower-casing.
dialogKind levelKind(std::string_view level);

// "halvora.notify.lock" in the per-user temporary directory; fails when there is none.
Result<std::string> lockPath();

// True when this process holds the notification lock on `path`: once taken it is kept for the
// process's whole life, so later calls return true without letting go in between. False when
// another process holds it, or when the file cannot be used (not our own regular file, or it
// cannot be opened); the latter is logged once per file.
bool TryAcquireLock(const std::string& path);

using ShowFunction = std::function<void(std::string_view title, std::string_view message, dialogKind kind)>;

// Called by the tunnels for every relay frame whose type is not 0. May block while a box is open.
void handleSpecialFrame(std::uint8_t type, std::span<const std::uint8_t> payload);

// The same with the lock file and the box given, for tests.
void handleSpecialFrame(std::uint8_t type, std::span<const std::uint8_t> payload, const std::string& lockFile,
                        const ShowFunction& show);

}  // namespace hv::notify
