// Symbolic links followed by hand, through the core's one resolver, for callers that must know
// where a chain of links ends before anything is written there.
#pragma once

#include <sys/stat.h>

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

// Follows the links from path, which is taken from the working folder when relative. 0, or the
// errno that stopped it: ELOOP (too many links), ENAMETOOLONG, EACCES, ENOTDIR, ENOMEM, ...
int FollowLinks(const std::string& path, LinkChainEnd& end);

}  // namespace vexmor::obpyx
