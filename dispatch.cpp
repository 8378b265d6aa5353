// Placeholder until this piece is built; it keeps the whole tree linking.
#include "dispatch.hpp"
namespace hv {
const std::set<std::string, std::less<>> supportedProtocols{"ssh", "sftp", "http", "https", "telnet", "vnc", "rdp"};
const std::map<std::string, std::string, std::less<>> unsupportedProtocols{};
Result<std::string> parseHvURL(std::string_view) { return fail("not built yet"); }
int handleLink(std::span<const std::string>) { return 0; }
}
