#include "desktop/dialog.hpp"

namespace hv {

// Each call blocks only its own thread, so notifications and failures may be open side by side.
void showDialog(std::string_view title, std::string_view message, dialogKind kind) {
  platform::showMessageBox(title, message, kind);
}

}  // namespace hv
