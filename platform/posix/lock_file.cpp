// Placeholder until this piece is built; it keeps the whole tree linking.
#include "platform/lock_file.hpp"
namespace hv::platform {
std::unique_ptr<LockFile> tryLockFile(const std::string&) { return nullptr; }
}
