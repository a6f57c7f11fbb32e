#include "OpenFileChannel.h"

#include "ob_logger.h"

#include <wx/filename.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

OB_LOG_CATEGORY("UI OpenFile")

namespace vexmor::obpyx {

const char* const kOpenFileServiceName = "ObPyx_OpenFile_Service";
const char* const kOpenFileHost = "localhost";
const char* const kOpenFileTopic = "OpenFile";

namespace {

// True when path is a folder of this user that no one else may enter or write: a socket in it
// can be neither planted nor removed by another user.
bool IsPrivateFolder(const std::string& path) {
    struct stat status;
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

// The folder "obpyx-<user id>" under the temporary folder: created 0700 when missing; one that
// exists must be a folder (not a link) of this user, and is tightened to 0700. "" when there is
// no such folder of ours.
std::string TemporaryServiceFolder() {
    std::string temp = wxFileName::GetTempDir().utf8_string();
    while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
    if (temp.empty() || temp[0] != '/') return std::string();
    const std::string folder = temp + "/obpyx-" + std::to_string(static_cast<unsigned long>(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot create the folder of the 'open file' socket (%d).", errno);
        return std::string();
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "The folder of the 'open file' socket is a link or no folder (%d).", errno);
        return std::string();
    }
    struct stat status;
    bool usable = ::fstat(fd, &status) == 0 && status.st_uid == ::geteuid();
    if (!usable) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "The folder of the 'open file' socket belongs to another user.");
    } else if ((status.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot make the folder of the 'open file' socket private (%d).", errno);
        usable = false;
    }
    ::close(fd);
    return usable ? folder : std::string();
}

}  // namespace

wxString OpenFileServicePath() {
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        folder = runtime;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (!IsPrivateFolder(folder)) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "XDG_RUNTIME_DIR is not a private folder of this user; not used.");
            folder.clear();
        }
    }
    if (folder.empty()) folder = TemporaryServiceFolder();
    if (folder.empty()) return wxString();
    return wxString::FromUTF8(folder + "/" + kOpenFileServiceName);
}

}  // namespace vexmor::obpyx
