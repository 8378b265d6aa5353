#pragma once
// Who besides the owner may write to a file or directory: other users, and the members of its group.

#include <sys/stat.h>
#include <sys/types.h>

namespace hv::platform {

// Whether `gid` is this user's private group, the one a system that gives each account a group of
// its own made for it: the user's primary group, with the user's name, no member listed but the
// user, and no other account of the local user database (/etc/passwd) that has it as its primary
// group. Its members are the user alone, so its write permission is the user's own.
bool isPrivateGroupOfThisUser(gid_t gid);

// True when nobody but the owner may write there: no write permission for other users, and none for
// the group unless it is this user's private group. The owner is the caller's to check.
bool closedToOtherWriters(const struct stat& st);

}  // namespace hv::platform
