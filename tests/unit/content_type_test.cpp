// Content types of served files: the built-in table, the system's registered types and their
// exceptions, and sniffing of data whose extension says nothing.

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/content_types.hpp"
#include "web/content_type.hpp"
#include "web/mime_sniff.hpp"

namespace hv::test {
namespace {

using web::contentTypeByExtension;
using web::contentTypeOf;
using web::RegisteredTypes;

// A lookup that knows no extension, so only the built-in table and sniffing decide.
RegisteredTypes noneRegistered() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

// The transparent comparator std::less<> lets find take the string_view directly. An extension not
// in the map gives nullopt.
RegisteredTypes registeredFrom(std::map<std::string, std::string, std::less<>> table) {
  return [table = std::move(table)](std::string_view extension) -> std::optional<std::string> {
    auto it = table.find(extension);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// Extensions match the table in any case. Text types carry "; charset=utf-8". An empty result
// means no type, as for .txt, .ico and a missing extension.
TEST(BuiltinTypes, ServeEachKnownExtensionAsWrittenOrInLowerCase) {
  const std::pair<std::string, std::string> table[] = {
      {".css", "text/css; charset=utf-8"},          {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},         {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},                    {".png", "image/png"},
      {".gif", "image/gif"},                        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                      {".webp", "image/webp"},
      {".avif", "image/avif"},                      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},                {".xml", "text/xml; charset=utf-8"},
      {".CSS", "text/css; charset=utf-8"},          {".Js", "text/javascript; charset=utf-8"},
      {".txt", ""},                                 {".ico", ""},
      {"", ""},
  };
  for (const auto& [extension, type] : table)
    EXPECT_EQ(contentTypeByExtension(extension, noneRegistered()), type) << extension;
}

struct RegisteredCase {
  std::string name;
  std::map<std::string, std::string, std::less<>> registered;
  std::string extension;
  std::string type;
};

class Registered : public ::testing::TestWithParam<RegisteredCase> {};

TEST_P(Registered, TakesPrecedenceWithItsExceptions) {
  const auto& c = GetParam();
  EXPECT_EQ(contentTypeByExtension(c.extension, registeredFrom(c.registered)), c.type);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Registered,
    ::testing::Values(
        RegisteredCase{"OverBuiltin", {{".png", "image/x-png"}}, ".png", "image/x-png"},
        RegisteredCase{"TextGainsCharset", {{".css", "text/x-special"}}, ".css", "text/x-special; charset=utf-8"},
        RegisteredCase{"TextKeepsItsCharset", {{".html", "text/html; charset=iso-8859-1"}}, ".html",
                       "text/html; charset=iso-8859-1"},
        RegisteredCase{"CharsetNameAnyCase", {{".md", "text/markdown;CHARSET=UTF-8"}}, ".md", "text/markdown;CHARSET=UTF-8"},
        RegisteredCase{"UnknownToBuiltin", {{".txt", "text/plain"}}, ".txt", "text/plain; charset=utf-8"},
        RegisteredCase{"NotText", {{".ico", "image/vnd.microsoft.icon"}}, ".ico", "image/vnd.microsoft.icon"},
        RegisteredCase{"PlainTextForJS", {{".js", "text/plain"}}, ".js", "text/javascript; charset=utf-8"},
        RegisteredCase{"PlainTextWithCharsetForJS", {{".js", "text/plain; charset=utf-8"}}, ".js",
                       "text/javascript; charset=utf-8"},
        RegisteredCase{"PlainTextForUpperJS", {{".js", "Text/Plain"}}, ".JS", "text/javascript; charset=utf-8"},
        RegisteredCase{"OtherTypeForJS", {{".js", "application/javascript"}}, ".js", "application/javascript"},
        RegisteredCase{"PlainTextForOthers", {{".mjs", "text/plain"}}, ".mjs", "text/plain; charset=utf-8"},
        RegisteredCase{"LowerCaseRegistered", {{".css", "text/x-special"}}, ".CSS", "text/x-special; charset=utf-8"},
        RegisteredCase{"AsWrittenFirst", {{".CSS", "text/x-upper"}, {".css", "text/x-lower"}}, ".CSS",
                       "text/x-upper; charset=utf-8"},
        RegisteredCase{"UnusableIgnored", {{".css", "not a type"}}, ".css", "text/css; charset=utf-8"},
        RegisteredCase{"EmptyIgnored", {{".foo", ""}}, ".foo", ""}),
    [](const auto& info) { return info.param.name; });

// Builds bytes from ints, so NULs and bytes above 127 can be written inline.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Two MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz, 417 bytes apart, and no ID3 tag.
std::string mp3Frames() {
  std::string header = bytes({0xFF, 0xFB, 0x90, 0x00});
  std::string data = header + std::string(413, '\0') + header + std::string(20, '\0');
  return data;
}

struct SniffCase {
  std::string name;
  std::string data;
  std::string type;
};

class Sniffing : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniffing, TypesDataByItsFirstBytes) {
  EXPECT_EQ(web::sniffContentType(GetParam().data), GetParam().type);
}

// A lone MP3 header without a second one where the next frame would start is not audio. Leading
// whitespace is skipped before "<!DOCTYPE" and "<?xml", and "<bodyguard>" is not taken for a body
// tag. A byte-order mark sets the charset. ESC does not make data binary, but 0x01 does, and only
// within the first 512 bytes. Empty data is text.
INSTANTIATE_TEST_SUITE_P(
    Table, Sniffing,
    ::testing::Values(
        SniffCase{"Icon", bytes({0, 0, 1, 0, 1, 0, 16, 16}), "image/x-icon"},
        SniffCase{"Cursor", bytes({0, 0, 2, 0, 1, 0}), "image/x-icon"},
        SniffCase{"MP3WithID3", "ID3" + bytes({4, 0, 0, 0, 0, 0}), "audio/mpeg"},
        SniffCase{"MP3Frames", mp3Frames(), "audio/mpeg"},
        SniffCase{"MP3HeaderAlone", bytes({0xFF, 0xFB, 0x90, 0x00}) + std::string(30, '\0'), "application/octet-stream"},
        SniffCase{"Ogg", "OggS" + bytes({0, 2, 0, 0}), "application/ogg"},
        SniffCase{"TrueType", bytes({0, 1, 0, 0, 0, 0x12, 1, 0}), "font/ttf"},
        SniffCase{"WOFF", "wOFF" + bytes({0, 1, 0, 0}), "font/woff"},
        SniffCase{"WOFF2", "wOF2" + bytes({0, 1, 0, 0}), "font/woff2"},
        SniffCase{"OpenType", "OTTO" + bytes({0, 1}), "font/otf"},
        SniffCase{"PNG", bytes({0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0}), "image/png"},
        SniffCase{"GIF", "GIF89a" + bytes({1, 0}), "image/gif"},
        SniffCase{"JPEG", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0}), "image/jpeg"},
        SniffCase{"BMP", "BM" + bytes({0, 0}), "image/bmp"},
        SniffCase{"WebP", "RIFF" + bytes({1, 2, 3, 4}) + "WEBPVP8 ", "image/webp"},
        SniffCase{"Wave", "RIFF" + bytes({1, 2, 3, 4}) + "WAVEfmt ", "audio/wave"},
        SniffCase{"AVI", "RIFF" + bytes({1, 2, 3, 4}) + "AVI LIST", "video/avi"},
        SniffCase{"MP4", bytes({0, 0, 0, 0x18}) + "ftypmp42" + std::string(12, '\0'), "video/mp4"},
        SniffCase{"WebM", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x01, 0x42, 0x82, 0x84}) + "webm", "video/webm"},
        SniffCase{"Gzip", bytes({0x1F, 0x8B, 0x08, 0}), "application/x-gzip"},
        SniffCase{"Zip", "PK" + bytes({3, 4, 0}), "application/zip"},
        SniffCase{"PDF", "%PDF-1.4\n", "application/pdf"},
        SniffCase{"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},
        SniffCase{"HTML", " \n<!DOCTYPE html>\n<p>", "text/html; charset=utf-8"},
        SniffCase{"HTMLComment", "<!-- x -->", "text/html; charset=utf-8"},
        SniffCase{"TagWithoutEnd", "<bodyguard>", "text/plain; charset=utf-8"},
        SniffCase{"XML", "\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        SniffCase{"UTF16BE", bytes({0xFE, 0xFF, 0, 'a'}), "text/plain; charset=utf-16be"},
        SniffCase{"UTF16LE", bytes({0xFF, 0xFE, 'a', 0}), "text/plain; charset=utf-16le"},
        SniffCase{"UTF8BOM", bytes({0xEF, 0xBB, 0xBF, 'a'}), "text/plain; charset=utf-8"},
        SniffCase{"Text", "#!/bin/sh\nexec true\n\x1b[0m", "text/plain; charset=utf-8"},
        SniffCase{"Empty", "", "text/plain; charset=utf-8"},
        SniffCase{"Binary", "text\x01more", "application/octet-stream"},
        SniffCase{"BinaryBeyond512", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"}),
    [](const auto& info) { return info.param.name; });

// The extension decides when it names a type, and the data is sniffed only otherwise. README and
// .gitignore name no type, so their bytes decide.
TEST(ContentTypeOf, SniffsOnlyWhenTheExtensionNamesNoType) {
  auto none = noneRegistered();
  EXPECT_EQ(contentTypeOf("app/sounds/bell.mp3", "ID3\x04", none), "audio/mpeg");
  EXPECT_EQ(contentTypeOf("favicon.ico", bytes({0, 0, 1, 0}), none), "image/x-icon");
  EXPECT_EQ(contentTypeOf("README", "plain words", none), "text/plain; charset=utf-8");
  EXPECT_EQ(contentTypeOf(".gitignore", "node_modules\n", none), "text/plain; charset=utf-8");
  // The extension wins over the bytes, and the registered type over both.
  EXPECT_EQ(contentTypeOf("page.json", "<html>", none), "application/json");
  EXPECT_EQ(contentTypeOf("bell.mp3", "ID3", registeredFrom({{".mp3", "audio/x-mp3"}})), "audio/x-mp3");
  // Only the last segment's dot counts.
  EXPECT_EQ(contentTypeOf("dir.css/LICENSE", "words", none), "text/plain; charset=utf-8");
}

// Reads the system's /etc/mime.types, and the test is skipped where that file is missing. The type
// comes back bare, without the charset that contentTypeByExtension adds. The extension must
// include its dot.
TEST(SystemTypes, ComeFromTheSystemTable) {
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "this system has no /etc/mime.types";
  EXPECT_EQ(platform::registeredContentType(".css"), "text/css");
  EXPECT_EQ(platform::registeredContentType(".no-such-extension"), std::nullopt);
  EXPECT_EQ(platform::registeredContentType("css"), std::nullopt);
}

}  // namespace
}  // namespace hv::test
