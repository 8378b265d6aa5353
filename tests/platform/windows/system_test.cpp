// Process-level facilities: environment, temporary folder, registered content types, and the
// shape of the shipped executable.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/content_types.hpp"
#include "platform/system.hpp"
#include "platform/windows/win32.hpp"
#include "support.hpp"

namespace hv::platform {
namespace {

// Three states are kept apart: a removed variable gives nullopt, an empty one gives an empty
// string, and a value with a non-ASCII character and over 600 characters, more than a first buffer
// guess would hold, comes back byte for byte.
TEST(EnvironmentVariable, TellsMissingFromEmptyAndKeepsUnicode) {
  {
    // Each override sits in its own block, so its destructor restores the variable before the next
    // case sets it.
    test::EnvOverride unset("HV_TEST_VARIABLE", std::nullopt);
    EXPECT_FALSE(environmentVariable("HV_TEST_VARIABLE"));
  }
  {
    test::EnvOverride empty("HV_TEST_VARIABLE", "");
    EXPECT_EQ(environmentVariable("HV_TEST_VARIABLE"), std::optional<std::string>(""));
  }
  {
    std::string value = "C:\\Users\\J\xC3\xB6rg\\" + std::string(600, 'x');  // longer than a first guess
    test::EnvOverride set("HV_TEST_VARIABLE", value);
    EXPECT_EQ(environmentVariable("HV_TEST_VARIABLE"), std::optional<std::string>(value));
  }
}

// The build decides which credentials SChannel is asked for: it must be the system's own, as the
// registry names it, not the older version a program without a manifest is told.
TEST(WindowsBuild, IsTheOneTheSystemNames) {
  wchar_t text[32]{};
  // RegGetValueW takes the buffer size in bytes, so 32 wide characters give 64 here.
  DWORD size = sizeof text;
  LSTATUS read = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                              L"CurrentBuildNumber", RRF_RT_REG_SZ, nullptr, text, &size);
  ASSERT_EQ(read, ERROR_SUCCESS);
  std::uint32_t build = windows::windowsBuild();
  // The registry holds the build as decimal text, so the function's number is compared as text.
  EXPECT_EQ(std::to_wstring(build), std::wstring(text));
  std::printf("Windows build %u\n", static_cast<unsigned>(build));
}

TEST(TempDirectory, IsAnExistingFolderWithoutTrailingSeparator) {
  auto found = tempDirectory();
  ASSERT_TRUE(found) << found.error().message;
  std::string dir = *found;
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), '\\');
  DWORD attributes = GetFileAttributesW(windows::wide(dir).c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << dir;
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY) << dir;
}

TEST(RegisteredContentType, ReadsTheExtensionsContentTypeValue) {
  HKEY key = nullptr;
  // Creating the key fails without the rights to write under HKEY_CLASSES_ROOT; the test then
  // skips instead of failing.
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, L".hvtest", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    GTEST_SKIP() << "this account cannot register an extension";
  const wchar_t type[] = L"application/x-hv-test";
  // sizeof type counts the terminating null in bytes, so the stored REG_SZ ends with it.
  RegSetValueExW(key, L"Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type), sizeof type);
  RegCloseKey(key);

  // These are EXPECTs, not ASSERTs, so a failed check still reaches the key's removal below.
  EXPECT_EQ(registeredContentType(".hvtest"), std::optional<std::string>("application/x-hv-test"));
  EXPECT_EQ(registeredContentType(".hv-never-registered"), std::nullopt);
  EXPECT_EQ(registeredContentType(""), std::nullopt);
  RegDeleteKeyW(HKEY_CLASSES_ROOT, L".hvtest");
  // After the removal the same extension reads as unregistered, so a lookup follows the registry
  // as it is at the time of the call.
  EXPECT_EQ(registeredContentType(".hvtest"), std::nullopt);
}

// The program must start without a console window and carry its whole runtime.
TEST(ShippedExecutable, IsAStaticGuiSubsystemProgram) {
  auto path = environmentVariable("HV_HANDLER_EXE");
  if (!path) GTEST_SKIP() << "HV_HANDLER_EXE names no executable";
  std::ifstream file(std::filesystem::path(windows::wide(*path)), std::ios::binary);
  ASSERT_TRUE(file) << *path;
  std::vector<unsigned char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // More than 0x200 bytes keeps the fixed-offset reads of the DOS header in range.
  ASSERT_GT(image.size(), 0x200u);
  // PE fields are little-endian, so the low byte comes first.
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(image[at] | image[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  ASSERT_EQ(u16(0), 0x5A4Du) << "MZ";
  // The DOS header's field at 0x3C holds the file offset of the PE signature.
  std::size_t pe = u32(0x3C);
  // The optional header starts 24 bytes after the signature (4-byte signature plus 20-byte file
  // header), and the subsystem field at its offset 68 ends at 70, so this bound covers every read
  // below.
  ASSERT_LT(pe + 24 + 70, image.size());
  ASSERT_EQ(u32(pe), 0x00004550u) << "PE signature";
  std::size_t optional = pe + 24;
  EXPECT_EQ(u16(optional), 0x20Bu) << "PE32+ (64-bit)";
  EXPECT_EQ(u16(optional + 68), 2u) << "Subsystem must be IMAGE_SUBSYSTEM_WINDOWS_GUI";
  std::string bytes(image.begin(), image.end());
  // A dynamically linked GCC runtime leaves these DLL names in the import table, so finding any of
  // them in the bytes means the runtime was not linked in.
  for (const char* runtime : {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"})
    EXPECT_EQ(bytes.find(runtime), std::string::npos) << "depends on " << runtime;
}

}  // namespace
}  // namespace hv::platform
