#pragma once
// The message box through which every user-visible failure and every notification is shown.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/dialog.hpp"

namespace hv {

using platform::dialogKind;

// The most bytes a box's caption or text takes as shown, each byte that is not UTF-8 shown as
// U+FFFD (three bytes). A box program gets its text as one argument, which the kernel caps at
// 128 KiB, and no one reads more than a few pages in a box.
inline constexpr std::size_t maxBoxText = 8192;

// `text` as a box shows it: unchanged up to maxBoxText, else cut at a character and ended with an
// ellipsis so that it fits. A text holding a NUL keeps one, so every system still leaves it out.
std::string boxText(std::string_view text);

// Modal, no owner window; returns when the user dismisses it. Caption and text are cut to boxText.
void showDialog(std::string_view title, std::string_view message, dialogKind kind);

}  // namespace hv
