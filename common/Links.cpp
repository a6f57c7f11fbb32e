#include "Links.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "ob_file_handle.h"

namespace vexmor::obpyx {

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
    const int error = found == nullptr ? errno : 0;
    ob_file_handle_release(factory);
    if (found == nullptr) return error != 0 ? error : ENOMEM;
    end.path = found;
    std::free(found);
    end.exists = end.status.st_mode != 0;
    return 0;
}

}  // namespace vexmor::obpyx
