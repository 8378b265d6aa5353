// Placeholder until this piece is built; it keeps the whole tree linking.
#include "platform/dialog.hpp"
namespace hv::platform {
void showMessageBox(std::string_view, std::string_view, dialogKind) {}
}
