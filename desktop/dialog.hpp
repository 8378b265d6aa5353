#pragma once
// The message box through which every user-visible failure and every notification is shown.

#include <string_view>

#include "platform/dialog.hpp"

namespace hv {

using platform::dialogKind;

// Modal, no owner window; returns when the user dismisses it.
void showDialog(std::string_view title, std::string_view message, dialogKind kind);

}  // namespace hv
