// The noVNC tree built into the program: the same files as the tree it was made from, in order,
// with the settings files and the tab-closing handler added, served with the types the page needs.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>

#include "support/digest.hpp"
#include "support/paths.hpp"
#include "web_test_client.hpp"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

fs::path sourceTree() { return fs::path(readFile(binaryDir() + "/novnc/source-dir.txt")); }

std::optional<std::string_view> embedded(std::string_view path) {
  for (const auto& entry : novnc::entries())
    if (entry.path == path && !entry.directory) return entry.data;
  return std::nullopt;
}

// The files the build changes or adds; every other file must be byte for byte the source's.
const std::set<std::string> changedFiles = {"vnc.html", "vnc_lite.html", "app/ui.js", "defaults.json", "mandatory.json"};

TEST(EmbeddedTree, IsSortedByPathAndRootedAtNovnc) {
  auto entries = novnc::entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().path, "novnc");
  EXPECT_TRUE(entries.front().directory);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LT(entries[i - 1].path, entries[i].path);
    EXPECT_TRUE(entries[i].path.starts_with("novnc/")) << entries[i].path;
  }
}

TEST(EmbeddedTree, HoldsEveryFileOfItsSourceUnchanged) {
  fs::path root = sourceTree();
  ASSERT_TRUE(fs::exists(root / "vnc.html")) << root;
  auto canonicalRoot = fs::canonical(root);
  std::set<std::string> expected = {"defaults.json", "mandatory.json"};
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    auto relative = item.path().lexically_relative(root).generic_string();
    fs::path content = item.path();
    if (item.is_symlink()) {
      // A link counts when it leads to a file inside the tree.
      std::error_code ec;
      auto target = fs::canonical(item.path(), ec);
      auto inside = fs::relative(target, canonicalRoot).generic_string();
      if (ec || !fs::is_regular_file(target) || inside.starts_with("..")) continue;
      content = target;
      if (changedFiles.contains(inside)) {
        EXPECT_EQ(embedded("novnc/" + relative), embedded("novnc/" + inside)) << relative;
        expected.insert(relative);
        continue;
      }
    } else if (!item.is_regular_file()) {
      EXPECT_TRUE(item.is_directory());
      continue;
    }
    expected.insert(relative);
    if (changedFiles.contains(relative)) continue;
    auto bytes = embedded("novnc/" + relative);
    ASSERT_TRUE(bytes.has_value()) << relative;
    EXPECT_TRUE(*bytes == readFile(content)) << relative;
  }

  std::set<std::string> files;
  for (const auto& entry : novnc::entries())
    if (!entry.directory) files.insert(std::string(entry.path.substr(6)));
  std::vector<std::string> missing, extra;
  std::ranges::set_difference(expected, files, std::back_inserter(missing));
  std::ranges::set_difference(files, expected, std::back_inserter(extra));
  EXPECT_THAT(missing, ::testing::IsEmpty());
  EXPECT_THAT(extra, ::testing::IsEmpty());
  EXPECT_EQ(files.size(), expected.size());
}

// The package the tree came from is the pinned one, byte for byte, and it brings the whole client:
// its page, its code, the inflater it vendors and its translations.
TEST(EmbeddedTree, ComesFromThePinnedPackage) {
  std::istringstream pinned(readFile(binaryDir() + "/novnc/package.txt"));
  std::string deb, sum;
  if (!std::getline(pinned, deb) || !std::getline(pinned, sum)) GTEST_SKIP() << "built from a tree given by NOVNC_DIR";
  EXPECT_EQ(sha256(readFile(deb)), sum) << deb;
  EXPECT_THAT(readFile(sourceTree() / "package.json"), HasSubstr("\"version\": \"1.6.0\""));
  for (std::string_view path : {"novnc/vnc.html", "novnc/app/ui.js", "novnc/core/rfb.js", "novnc/vendor/pako/lib/zlib/inflate.js",
                                "novnc/app/locale/de.json", "novnc/app/styles/base.css"})
    EXPECT_TRUE(embedded(path).has_value()) << path;
}

TEST(EmbeddedTree, CarriesTheSettingsFilesAndTheTabClosingHandler) {
  EXPECT_EQ(embedded("novnc/defaults.json"), "{}\n");
  EXPECT_EQ(embedded("novnc/mandatory.json"), "{}\n");

  // The handler sits in the page's own module script, where the connection object is reachable.
  std::string page(embedded("novnc/vnc.html").value_or(""));
  auto handler = page.find("window.addEventListener(\"beforeunload\"");
  ASSERT_NE(handler, std::string::npos);
  auto imported = page.find("import UI from \"./app/ui.js\";");
  ASSERT_NE(imported, std::string::npos);
  EXPECT_EQ(page.find("import UI from", imported + 1), std::string::npos) << "the page's own import, once";
  auto script = page.rfind("<script type=\"module\">", imported);
  ASSERT_NE(script, std::string::npos);
  EXPECT_EQ(page.find("<script", script + 1), page.find("<script", imported)) << "one module script holds both";
  EXPECT_LT(imported, handler);
  EXPECT_LT(handler, page.find("</script>", imported));
  EXPECT_LT(handler, page.find("</head>"));
  EXPECT_THAT(page, HasSubstr("console.log(\"Tab is closing: disconnecting the VNC connection\");"));
  EXPECT_THAT(page, HasSubstr("if (UI.rfb) {\n                UI.rfb.disconnect();"));
  EXPECT_EQ(page.find("beforeunload", page.find("beforeunload", handler) + 1), std::string::npos) << "added once";
  EXPECT_THAT(std::string(embedded("novnc/app/ui.js").value_or("")), HasSubstr("export default UI;"));

  std::string lite(embedded("novnc/vnc_lite.html").value_or(""));
  auto declared = lite.find("let rfb;");
  auto liteHandler = lite.find("window.addEventListener(\"beforeunload\"");
  ASSERT_NE(liteHandler, std::string::npos);
  EXPECT_LT(declared, liteHandler);
  EXPECT_THAT(lite, HasSubstr("if (rfb) {\n                rfb.disconnect();"));
}

TEST(EmbeddedTree, PageAsksForTheWebSocketPathItWasGiven) {
  // path=/websockify must become ws://host:port/websockify, never //websockify (which redirects).
  std::string source = readFile(sourceTree() / "app/ui.js");
  std::string ui(embedded("novnc/app/ui.js").value_or(""));
  if (source.find("url += '/' + path;") == std::string::npos) GTEST_SKIP() << "this page resolves the path itself";
  EXPECT_EQ(ui.find("url += '/' + path;"), std::string::npos);
  EXPECT_THAT(ui, HasSubstr("url += '/' + path.replace(/^\\/+/, '');"));
}

TEST(EmbeddedTree, GeneratedSourcesRecordNoTimes) {
  // Each entry is a path with its bytes' place, or a directory: there is nowhere to keep a time.
  std::istringstream table(readFile(binaryDir() + "/novnc/generated/tree_table.cpp"));
  std::regex file(R"re(    \{"novnc/[^"]+", \{hv_novnc_blob \+ [0-9]+, [0-9]+\}, false\},)re");
  std::regex directory(R"re(    \{"novnc[^"]*", \{\}, true\},)re");
  std::size_t rows = 0;
  for (std::string line; std::getline(table, line);) {
    if (!line.starts_with("    {")) continue;
    EXPECT_TRUE(std::regex_match(line, file) || std::regex_match(line, directory)) << line;
    ++rows;
  }
  EXPECT_EQ(rows, novnc::entries().size());
}

TEST(EmbeddedTree, FilesOfUnknownExtensionAreSniffedAsThePageExpects) {
  const std::pair<std::string_view, std::string_view> byExtension[] = {
      {".ico", "image/x-icon"}, {".mp3", "audio/mpeg"}, {".oga", "application/ogg"},
      {".ttf", "font/ttf"},     {".woff", "font/woff"},
  };
  auto none = [](std::string_view) { return std::optional<std::string>(); };
  int checked = 0;
  for (const auto& entry : novnc::entries()) {
    for (const auto& [extension, type] : byExtension) {
      if (entry.directory || !entry.path.ends_with(extension)) continue;
      EXPECT_EQ(web::contentTypeOf(entry.path, entry.data, none), type) << entry.path;
      ++checked;
    }
  }
  EXPECT_GE(checked, 4);
}

TEST(EmbeddedTree, ServesThePageWithTheTypesItNeeds) {
  // The built-in table alone must give the page what it needs; a system's own table may differ.
  ServerThread server(pageRoutes(novnc::entries()));
  RawClient client(server.port);

  auto first = client.get("/");
  EXPECT_EQ(first.result_int(), 302);
  EXPECT_EQ(text(first[http::field::location]), "/novnc/vnc.html?autoconnect=1&path=/websockify");

  auto page = client.get("/novnc/vnc.html?autoconnect=1&path=/websockify");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(text(page[http::field::content_type]), "text/html; charset=utf-8");
  EXPECT_EQ(page.body(), embedded("novnc/vnc.html"));
  EXPECT_EQ(page.find(http::field::last_modified), page.end());

  const std::pair<std::string, std::string> typed[] = {
      {"/novnc/core/rfb.js", "text/javascript; charset=utf-8"},
      {"/novnc/app/ui.js", "text/javascript; charset=utf-8"},
      {"/novnc/app/styles/base.css", "text/css; charset=utf-8"},
      {"/novnc/app/images/connect.svg", "image/svg+xml"},
      {"/novnc/defaults.json", "application/json"},
      {"/novnc/mandatory.json", "application/json"},
  };
  for (const auto& [target, type] : typed) {
    auto response = client.get(target);
    EXPECT_EQ(response.result_int(), 200) << target;
    EXPECT_EQ(text(response[http::field::content_type]), type) << target;
  }

  auto listing = client.get("/novnc/");
  EXPECT_EQ(listing.result_int(), 200);
  EXPECT_THAT(listing.body(), HasSubstr("<a href=\"app/\">app/</a>\n<a href=\"core/\">core/</a>\n"));
  EXPECT_THAT(listing.body(), HasSubstr("<a href=\"vnc.html\">vnc.html</a>\n"));
  EXPECT_EQ(client.get("/novnc/no-such-file.js").result_int(), 404);
}

}  // namespace
}  // namespace hv::test
