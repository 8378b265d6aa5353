#pragma once
// The modal message box.

#include <string_view>

namespace hv::platform {

// The icon of a message box.
enum class dialogKind { information = 0, warning = 1, error = 2 };

// Shows a modal box with caption `title`, text `message`, the icon of `kind` and one OK button;
// returns when the user dismisses it. Texts are UTF-8. Safe to call from several threads at once.
void showMessageBox(std::string_view title, std::string_view message, dialogKind kind);

}  // namespace hv::platform
