#include "InstanceLock.h"

#include <wx/app.h>
#include <wx/utils.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexmor::obpyx {

InstanceLock::InstanceLock(const wxString& path) : path_(path) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
}

wxString InstanceLock::DefaultPath() {
    const wxAppConsole* app = wxAppConsole::GetInstance();
    if (app == nullptr) return wxString();
    wxString dir = wxGetHomeDir();
    if (dir.empty() || dir.Last() != '/') dir += '/';
    return dir + app->GetAppName() + "-" + wxGetUserId();
}

bool InstanceLock::IsAnotherRunning() {
    if (fd_ >= 0) return false;
    if (path_.empty()) path_ = DefaultPath();
    if (path_.empty()) return false;

    // Not following a link and not blocking on a FIFO planted at the path; only a regular file
    // serves. Close-on-exec, so a program this process starts never inherits (and keeps) the lock.
    const wxScopedCharBuffer name = path_.fn_str();
    const int fd = ::open(name.data(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        fd_ = fd;
        return false;
    }
    const bool heldElsewhere = (errno == EWOULDBLOCK);
    ::close(fd);
    return heldElsewhere;
}

}  // namespace vexmor::obpyx
