#include "OpenFileChannel.h"

#include "ob_logger.h"

#include <wx/filename.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

OB_LOG_CATEGORY("UI OpenFile")

namespace vexmor::obpyx {

const char* const kOpenFileServiceName = "ObPyx_OpenFile_Service";
const char* const kOpenFileHost = "localhost";
const char* const kOpenFileTopic = "OpenFile";

namespace {

using Reason = SocketFolderProblem::Reason;

// Longest socket path: a local socket's address holds it with its terminating zero.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

void Note(std::vector<SocketFolderProblem>* problems, const std::string& folder, Reason reason, int error = 0) {
    ob_log(OB_LOGGER(), OB_LOG_ERROR, "The folder %s cannot hold the 'open file' socket (reason %d, %d).",
           folder.c_str(), static_cast<int>(reason), error);
    if (problems != nullptr) problems->push_back({folder, reason, error});
}

bool FitsSocketPath(const std::string& folder) {
    return folder.size() + 1 + std::strlen(kOpenFileServiceName) <= kMaxSocketPath;
}

// True when the folder that holds path belongs to this user or to root and no one else may
// rename entries in it (others may write it only when it is sticky): then another user can swap
// neither path nor what lies in it.
bool ParentIsSafe(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    struct stat status;
    if (parent.empty() || ::stat(parent.c_str(), &status) != 0) return false;
    if (status.st_uid != ::geteuid() && status.st_uid != 0) return false;
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0;
}

// XDG_RUNTIME_DIR serves when it is a folder of this user that no one else may enter.
bool RuntimeFolderServes(const std::string& folder, std::vector<SocketFolderProblem>* problems) {
    struct stat status;
    if (folder[0] != '/' || ::stat(folder.c_str(), &status) != 0) {
        Note(problems, folder, Reason::SystemError, folder[0] != '/' ? EINVAL : errno);
    } else if (!S_ISDIR(status.st_mode)) {
        Note(problems, folder, Reason::NotAFolder);
    } else if (status.st_uid != ::geteuid()) {
        Note(problems, folder, Reason::OtherOwner);
    } else if ((status.st_mode & 077) != 0) {
        Note(problems, folder, Reason::OpenToOthers);
    } else if (!FitsSocketPath(folder)) {
        Note(problems, folder, Reason::PathTooLong);
    } else {
        return true;
    }
    return false;
}

// A folder of this user's own at folder: created 0700 when missing; one that exists must be a
// folder (not a link) of this user, and is tightened to 0700; the folder it lies in must not let
// others swap it. False, with the reason noted, when it cannot serve.
bool OwnFolderServes(const std::string& folder, std::vector<SocketFolderProblem>* problems) {
    if (folder.empty() || folder[0] != '/') {
        Note(problems, folder, Reason::SystemError, EINVAL);
        return false;
    }
    if (!FitsSocketPath(folder)) {
        Note(problems, folder, Reason::PathTooLong);
        return false;
    }
    if (!ParentIsSafe(folder)) {
        Note(problems, folder, Reason::OpenToOthers);
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Note(problems, folder, Reason::SystemError, errno);
        return false;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOTDIR || error == ELOOP) {
            Note(problems, folder, Reason::NotAFolder);
        } else {
            Note(problems, folder, Reason::SystemError, error);
        }
        return false;
    }
    struct stat status;
    bool serves = false;
    if (::fstat(fd, &status) != 0) {
        Note(problems, folder, Reason::SystemError, errno);
    } else if (status.st_uid != ::geteuid()) {
        Note(problems, folder, Reason::OtherOwner);
    } else if ((status.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        Note(problems, folder, Reason::SystemError, errno);
    } else {
        serves = true;
    }
    ::close(fd);
    return serves;
}

// The user's cache home: $XDG_CACHE_HOME, else $HOME/.cache, made 0700 when missing.
std::string CacheHome() {
    std::string home;
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && *cache != '\0') {
        home = cache;
    } else if (const char* user = std::getenv("HOME"); user != nullptr && *user != '\0') {
        home = std::string(user) + "/.cache";
    }
    home = WithoutTrailingSlashes(home);
    if (!home.empty()) ::mkdir(home.c_str(), 0700);
    return home;
}

}  // namespace

wxString OpenFileServicePath(std::vector<SocketFolderProblem>* problems) {
    // In this order: the session's runtime folder; "obpyx-<uid>" under the temporary folder; and,
    // when that name is taken by something that cannot serve (another user may create it first),
    // "obpyx-socket" under the user's cache home. A server and a client of the same user with the
    // same environment come to the same folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        const std::string folder = WithoutTrailingSlashes(runtime);
        if (RuntimeFolderServes(folder, problems)) return wxString::FromUTF8(folder + "/" + kOpenFileServiceName);
    }
    const std::string temp = WithoutTrailingSlashes(wxFileName::GetTempDir().utf8_string());
    const std::string temporaryFolder =
        temp + "/obpyx-" + std::to_string(static_cast<unsigned long>(::geteuid()));
    if (!temp.empty() && OwnFolderServes(temporaryFolder, problems)) {
        return wxString::FromUTF8(temporaryFolder + "/" + kOpenFileServiceName);
    }
    const std::string cacheHome = CacheHome();
    const std::string cacheFolder = cacheHome.empty() ? std::string() : cacheHome + "/obpyx-socket";
    if (OwnFolderServes(cacheFolder, problems)) return wxString::FromUTF8(cacheFolder + "/" + kOpenFileServiceName);
    return wxString();
}

}  // namespace vexmor::obpyx
