/*
 * Builds Windows command lines and resolves a program name to a file, using only the strings and
 * callbacks a SearchContext gives. quoteArgument escapes one argument so the C runtime parses it
 * back unchanged, and commandLine joins the quoted program and arguments. findProgram turns
 * PATHEXT into a list of extensions, completes each candidate base through complete(), and walks
 * the current directory and then PATH in order. A hit from the current directory or a relative
 * entry is refused unless the first absolute hit names the same file.
 */
#include "platform/windows/command_line.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/ascii.hpp"

namespace hv::platform::windows {

std::string quoteArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  bool wrap = argument.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (wrap) out.push_back('"');
  std::size_t backslashes = 0;
  // Each backslash is pushed as it comes and only counted; the count matters only when a quote or
  // the closing quote follows.
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The run already pushed once is doubled and one more escapes the quote: x\"y becomes
      // x\\\"y, which the runtime reads back as x\"y.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (wrap) {
    out.append(backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string commandLine(std::string_view program, std::span<const std::string> args) {
  std::string out = quoteArgument(program);
  for (const std::string& arg : args) {
    out.push_back(' ');
    out += quoteArgument(arg);
  }
  return out;
}

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// "C:\x", "C:/x" and "\\server\share" are absolute; "\x" and "C:x" depend on the current drive or
// directory and count as relative.
bool isAbsolute(std::string_view dir) {
  if (dir.size() >= 3 && isAsciiAlpha(dir[0]) && dir[1] == ':' && isSeparator(dir[2]))
    return true;
  return dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1]);
}

// PATH entries, empty ones dropped; a quoted stretch may hold ';' and loses its quotes.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!current.empty()) entries.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) entries.push_back(current);
  return entries;
}

std::vector<std::string> extensions(std::string_view pathExtensions) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= lets the last item after the final ';' be read; ".EXE;;cmd;" yields ".exe" and ".cmd",
  // and an empty PATHEXT yields nothing and falls to the defaults.
  while (start <= pathExtensions.size()) {
    std::size_t end = std::min(pathExtensions.find(';', start), pathExtensions.size());
    std::string item = toLowerAscii(pathExtensions.substr(start, end - start));
    if (!item.empty()) out.push_back(item.front() == '.' ? item : "." + item);
    start = end + 1;
  }
  if (out.empty()) out = {".com", ".exe", ".bat", ".cmd"};
  return out;
}

bool hasExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // A dot inside a directory part does not count: "dir.v1\prog" has no extension.
  std::size_t dirEnd = name.find_last_of("\\/:");
  return dirEnd == std::string_view::npos || dot > dirEnd;
}

// The file that `base` names, as it stands when it has an extension, else with the first extension
// that gives a file.
std::optional<std::string> complete(const std::string& base, const std::vector<std::string>& exts,
                                    const SearchContext& context) {
  // A name with an extension that is no file still gets the extensions appended, so "x.y" may
  // resolve to "x.y.exe".
  if (hasExtension(base) && context.isFile(base)) return base;
  for (const std::string& ext : exts) {
    std::string candidate = base + ext;
    if (context.isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // Safe to call back(): the directory is "." or a splitPath entry, never empty. After a bare
  // drive no separator is added, so "C:" and "x" give "C:x".
  if (!isSeparator(out.back()) && out.back() != ':') out.push_back('\\');
  out += name;
  return out;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

Result<std::string> findProgram(std::string_view program, const SearchContext& context) {
  std::vector<std::string> exts = extensions(context.pathExtensions);
  // A drive or directory part skips the search entirely.
  if (program.find_first_of("\\/:") != std::string_view::npos) {
    if (auto hit = complete(std::string(program), exts, context)) return *hit;
    return fail(quoted(program) + ": file not found");
  }

  // A hit that someone could have planted next to the user's files; kept to name it in the error.
  std::optional<std::string> planted;
  std::string plantedWhere;
  if (context.searchCurrentDirectory) {
    if (auto hit = complete(join(".", program), exts, context)) {
      planted = *hit;
      plantedWhere = "the current directory";
    }
  }
  for (const std::string& dir : splitPath(context.path)) {
    auto hit = complete(join(dir, program), exts, context);
    if (!hit) continue;
    // Only the first planted hit is kept, so the error names where the earliest one was found.
    if (!isAbsolute(dir)) {
      if (!planted) {
        planted = *hit;
        plantedWhere = "the relative search path entry " + quoted(dir);
      }
      continue;
    }
    // The first absolute hit decides: it is used when nothing was planted or it is the same file,
    // otherwise the search stops and refuses rather than trying later entries.
    if (!planted || context.sameFile(*planted, *hit)) return *hit;
    break;
  }
  if (planted)
    return fail(quoted(program) + ": refusing to run the program found in " + plantedWhere);
  return fail(quoted(program) + ": executable file not found in PATH");
}

}  // namespace hv::platform::windows
