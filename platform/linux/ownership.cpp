/*
 * Decides whether group write permission on a file lets anyone but this user write it. The user
 * and group databases are queried, and /etc/passwd is scanned, on each call; nothing is cached.
 * Any failed lookup makes a group count as not private, so the file counts as open to other
 * writers.
 */
#include "platform/linux/ownership.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/read_file.hpp"

namespace hv::platform {

namespace {

// The user database's entries for this user and for `gid`, with room for groups of many members.
struct Entries {
  std::string userName;
  gid_t primaryGroup = 0;
  std::string groupName;
  std::vector<std::string> groupMembers;
};

bool lookUp(gid_t gid, Entries& out) {
  // One buffer serves both lookups; only the group lookup grows it.
  std::vector<char> buffer(16384);
  struct passwd user {};
  struct passwd* foundUser = nullptr;
  if (::getpwuid_r(::geteuid(), &user, buffer.data(), buffer.size(), &foundUser) != 0 || foundUser == nullptr) {
    return false;
  }
  out.userName = user.pw_name;
  out.primaryGroup = user.pw_gid;
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    int rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the group entry did not fit: the buffer doubles from 16 KiB and stops growing
    // at 16 MiB, after which the lookup fails.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    out.groupName = entry.gr_name;
    // gr_mem is a null-terminated list of member names.
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
      out.groupMembers.emplace_back(*member);
    }
    return true;
  }
}

// Whether a line of /etc/passwd other than this user's names `gid` as its primary group.
bool otherLocalAccountHasPrimaryGroup(gid_t gid) {
  auto text = readWholeFile("/etc/passwd");
  if (!text) return true;  // unknown counts as shared
  std::string_view rest(*text);
  const std::string uid = std::to_string(::geteuid());
  const std::string group = std::to_string(gid);
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // The last line may lack a newline; the min keeps the removal within what is left.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // name:password:uid:gid:...
    std::vector<std::string_view> fields;
    // Only the first four fields are cut: "alice:x:1000:1000:..." gives uid "1000" and gid "1000".
    // A line with fewer than four colons matches nothing.
    for (std::size_t start = 0; fields.size() < 4;) {
      std::size_t colon = line.find(':', start);
      if (colon == std::string_view::npos) break;
      fields.push_back(line.substr(start, colon - start));
      start = colon + 1;
    }
    if (fields.size() == 4 && fields[3] == group && fields[2] != uid) return true;
  }
  return false;
}

}  // namespace

bool isPrivateGroupOfThisUser(gid_t gid) {
  Entries entries;
  if (!lookUp(gid, entries) || entries.primaryGroup != gid || entries.groupName != entries.userName) return false;
  for (const auto& member : entries.groupMembers) {
    if (member != entries.userName) return false;
  }
  return !otherLocalAccountHasPrimaryGroup(gid);
}

bool closedToOtherWriters(const struct stat& st) {
  // Write permission for others always fails.
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || isPrivateGroupOfThisUser(st.st_gid);
}

}  // namespace hv::platform
