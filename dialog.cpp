// Placeholder until this piece is built; it keeps the whole tree linking.
#include "dialog.hpp"
namespace hv {
void showDialog(std::string_view title, std::string_view message, dialogKind kind) { platform::showMessageBox(title, message, kind); }
}
