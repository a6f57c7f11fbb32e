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
    // How many links of the chain that path's last name begins were followed to get there (links
    // of folders on the way are followed too, but not counted).
    int hops = 0;
    // Whether something stands at path; status then tells what (not followed).
    bool exists = false;
    struct stat status {};
};

// The error of a symbolic link that is not followed since someone else may have put it where it
// stands: a link of another user's in a folder that someone other than the user may write, or
// any link in such a folder that is not sticky (anyone who may write there may have moved it to
// its name). Both the resolver here and every operation of the engine on a file refuse such a
// link with it. A file system may fail a call with the same value (ENOLINK), so it tells a
// refused link only when LastRefusedLink names one.
constexpr int kLinkRefused = ENOLINK;
constexpr int kLinkOfOtherUser = kLinkRefused;

// Follows the links from path, which is taken from the working folder when relative, one step of
// the path at a time. 0, or the errno that stopped it: ELOOP (too many links), ENAMETOOLONG,
// EACCES, ENOTDIR, ENOENT (a folder on the way is missing), ENOMEM, kLinkRefused, ...
int FollowLinks(const std::string& path, LinkChainEnd& end);

struct RefusedLink {
    // Why it was not followed.
    enum class Reason { OfOtherUser, MovableByOthers };
    std::string path;
    uid_t owner = 0;
    Reason reason = Reason::OfOtherUser;
};

// The link that the last resolution on this thread refused with kLinkRefused (in FollowLinks or
// in an engine operation); false when that resolution refused none: a kLinkRefused is then the
// file system's own ENOLINK.
bool LastRefusedLink(RefusedLink& link);

// Whether error is the refusal of a link, and which: error is kLinkRefused and the last
// resolution on this thread refused a link. link is emptied otherwise.
bool IsRefusedLink(int error, RefusedLink& link);

// The translation key of the message that tells the refusal of link: both programs' tables carry
// "error_link_of_other_user" and "error_link_movable_by_others".
const char* RefusedLinkMessageKey(const RefusedLink& link);

// The login name of a user, or the user id as a number when the system knows no name for it.
std::string UserName(uid_t user);

}  // namespace vexmor::obpyx
