// The build step that embeds a noVNC tree, run on small trees: what it takes in, what it changes,
// and that it refuses a tree where the page's addition has no place.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>

#include "support/paths.hpp"

namespace hv::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

void writeFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

class EmbedStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other builds may run the same test at the same time: each run has a folder of its own.
    if (base.empty()) base = fs::temp_directory_path() / ("hv-embed-" + std::to_string(std::random_device()()));
    fs::remove_all(base);
    tree = base / "tree";
    out = base / "out";
    writeFile(tree / "vnc.html",
              "<html><head>\n<script type=\"module\">\n        import UI from \"./app/ui.js\";\n        UI.start();\n"
              "</script>\n</head></html>\n");
    writeFile(tree / "vnc_lite.html", "<script type=\"module\">\n        let rfb;\n        rfb = 1;\n</script>\n");
    writeFile(tree / "app/ui.js", "const UI = {};\nurl += '/' + path;\nexport default UI;\n");
    writeFile(tree / ".gitignore", "node_modules\n");
    writeFile(tree / "defaults.json", "{\"host\": \"elsewhere\"}\n");
    fs::create_directories(tree / "tests" / "empty");
  }
  void TearDown() override { fs::remove_all(base); }

  int embed() {
    std::string command = "cmake -DTREE=\"" + tree.string() + "\" -DOUT=\"" + out.string() + "\" -P \"" + sourceDir() +
                          "/novnc/embed.cmake\" > \"" + (base / "log").string() + "\" 2>&1";
    return std::system(command.c_str());
  }
  std::string log() { return readFile(base / "log"); }
  std::string table() { return readFile(out / "tree_table.cpp"); }

  fs::path base, tree, out;
};

TEST_F(EmbedStep, TakesTheWholeTreeAndAddsThePagesHandler) {
  fs::create_symlink("vnc.html", tree / "vnc_auto.html");
  fs::remove(tree / "defaults.json");
  fs::create_symlink(".gitignore", tree / "defaults.json");
  writeFile(base / "outside.txt", "secret");
  fs::create_symlink(base / "outside.txt", tree / "outside.txt");
  ASSERT_EQ(embed(), 0) << log();

  auto t = table();
  for (std::string_view path : {"\"novnc\", {}, true", "\"novnc/.gitignore\"", "\"novnc/tests\", {}, true",
                                "\"novnc/tests/empty\", {}, true", "\"novnc/vnc_auto.html\"", "\"novnc/mandatory.json\""})
    EXPECT_THAT(t, HasSubstr(path));
  EXPECT_THAT(t, Not(HasSubstr("outside.txt")));
  auto first = t.find("\"novnc/defaults.json\"");
  EXPECT_EQ(t.find("\"novnc/defaults.json\"", first + 1), std::string::npos) << "listed once";
  EXPECT_THAT(log(), HasSubstr("skipping outside.txt"));

  EXPECT_EQ(readFile(out / "files/defaults.json"), "{}\n");
  EXPECT_EQ(readFile(out / "files/mandatory.json"), "{}\n");
  auto page = readFile(out / "files/vnc.html");
  EXPECT_THAT(page, HasSubstr("import UI from \"./app/ui.js\";\n        // Closing or reloading"));
  EXPECT_THAT(page, HasSubstr("UI.rfb.disconnect();\n            }\n        });\n        UI.start();"));
  EXPECT_THAT(readFile(out / "files/vnc_lite.html"), HasSubstr("let rfb;\n        // Closing or reloading"));
  EXPECT_THAT(readFile(out / "files/app/ui.js"), HasSubstr("url += '/' + path.replace(/^\\/+/, '');"));
  // The link takes the changed page's bytes: it is the same blob place as vnc.html's.
  auto blob = readFile(out / "tree_blob.cpp");
  EXPECT_THAT(blob, HasSubstr(".incbin \\\"" + (out / "files/vnc.html").string()));
  EXPECT_THAT(blob, Not(HasSubstr((tree / "vnc.html").string())));
}

TEST_F(EmbedStep, RunAgainLeavesItsOutputsAlone) {
  ASSERT_EQ(embed(), 0) << log();
  auto before = fs::last_write_time(out / "tree_blob.cpp");
  auto text = table();
  ASSERT_EQ(embed(), 0) << log();
  EXPECT_EQ(fs::last_write_time(out / "tree_blob.cpp"), before);
  EXPECT_EQ(table(), text);
}

TEST_F(EmbedStep, RefusesATreeWhereTheHandlerHasNoPlace) {
  const std::pair<std::string, std::string> broken[] = {
      {"vnc.html", "<html><body></body></html>\n"},
      // A page whose module script does not import UI has no place where the connection is reachable.
      {"vnc.html", "<html><head>\n<script type=\"module\" src=\"app/ui.js\"></script>\n</head></html>\n"},
      {"vnc_lite.html", "<script type=\"module\">var conn;</script>\n"},
      {"app/ui.js", "const UI = {};\n"},
  };
  for (const auto& [file, text] : broken) {
    SetUp();
    writeFile(tree / file, text);
    EXPECT_NE(embed(), 0) << file;
    EXPECT_THAT(log(), HasSubstr(file)) << file;
  }
}

}  // namespace
}  // namespace hv::test
