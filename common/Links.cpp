/*
 * Resolves symbolic links through the core's file-handle resolver and reports the links it
 * refused. FollowLinks makes the path absolute, opens the root folder as the core's starting
 * handle, has the core follow the chain, and copies the result into LinkChainEnd. LastRefusedLink
 * reads the core's record of the refused link, which IsRefusedLink needs to tell a refusal from a
 * file system's own ENOLINK. UserName names a link's owner for messages.
 */
#include "Links.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "ob_file_handle.h"

namespace vexmor::obpyx {

static_assert(kLinkRefused == OB_ELINK_REFUSED, "the refusal of a link is the core's");

int FollowLinks(const std::string& path, LinkChainEnd& end) {
    end = LinkChainEnd();
    // The factory works from the root: a relative path is made absolute first.
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (cwd == nullptr) return errno;
        absolute = std::string(cwd.get()) + "/" + absolute;
    }
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return errno;
    ob_file_handle* factory = plain_file_handle_create(root, 1);
    if (factory == nullptr) {
        ::close(root);
        return ENOMEM;
    }
    char* found = ob_file_handle_follow_links(factory, absolute.c_str(), &end.hops, &end.status);
    // errno is saved before the release, which may change it.
    const int error = found == nullptr ? errno : 0;
    ob_file_handle_release(factory);
    // A null result with errno 0 still fails, as ENOMEM, so 0 is never returned without a path.
    if (found == nullptr) return error != 0 ? error : ENOMEM;
    end.path = found;
    std::free(found);
    // A status mode of 0 means nothing stands at the end path.
    end.exists = end.status.st_mode != 0;
    return 0;
}

bool LastRefusedLink(RefusedLink& link) {
    std::vector<char> path(PATH_MAX);
    uid_t owner = 0;
    const int reason = ob_file_handle_refused_link(path.data(), path.size(), &owner);
    if (reason == 0) return false;
    link.path = path.data();
    link.owner = owner;
    link.reason = reason == OB_LINK_MOVABLE_BY_OTHERS ? RefusedLink::Reason::MovableByOthers
                                                      : RefusedLink::Reason::OfOtherUser;
    return true;
}

bool IsRefusedLink(int error, RefusedLink& link) {
    // The core's record is consulted only for kLinkRefused; any other error empties link.
    if (error == kLinkRefused && LastRefusedLink(link)) return true;
    link = RefusedLink();
    return false;
}

const char* RefusedLinkMessageKey(const RefusedLink& link) {
    return link.reason == RefusedLink::Reason::MovableByOthers ? "error_link_movable_by_others"
                                                               : "error_link_of_other_user";
}

std::string UserName(uid_t user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // The buffer doubles while the lookup reports ERANGE, from 16384 up to 1048576 at most.
    while (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') return found->pw_name;
    // With no entry, uid 1001 gives "1001".
    return std::to_string(user);
}

}  // namespace vexmor::obpyx
