// Symbolic links followed by hand, through the core's one resolver, for callers that must know
// where a chain of links ends before anything is written there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

namespace vexmor::obpyx {

struct LinkChainEnd {
    // The first name in the chain that is not a symbolic link; the path itself when it is none.
    std::string path;
    // How many links were followed to get there.
    int hops = 0;
    // Whether something stands at path; status then tells what (not followed).
    bool exists = false;
    struct stat status {};
};

// The error of a symbolic link that is not followed since another user may have planted it: it
// belongs to neither the user nor root and stands in a folder that someone other than the user
// may write. Both the resolver here and every operation of the engine on a file refuse such a
// link with it; LastRefusedLink then tells which link and whose.
constexpr int kLinkOfOtherUser = ENOLINK;

// Follows the links from path, which is taken from the working folder when relative. 0, or the
// errno that stopped it: ELOOP (too many links), ENAMETOOLONG, EACCES, ENOTDIR, ENOMEM,
// kLinkOfOtherUser, ...
int FollowLinks(const std::string& path, LinkChainEnd& end);

struct RefusedLink {
    std::string path;
    uid_t owner = 0;
};

// The link the last refusal with kLinkOfOtherUser on this thread named (by FollowLinks or by an
// engine operation); false when none was refused on this thread.
bool LastRefusedLink(RefusedLink& link);

// The login name of a user, or the user id as a number when the system knows no name for it.
std::string UserName(uid_t user);

}  // namespace vexmor::obpyx
