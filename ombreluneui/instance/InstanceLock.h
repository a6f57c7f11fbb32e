// The single-instance lock: an exclusive flock on the file "<application name>-<login name>" in the
// user's home folder, taken without waiting and held, through one open descriptor, for as long as
// the object lives. The kernel drops the lock when the process ends in any way (also kill -9), so a
// holder that has vanished never blocks the next start, and two simultaneous starts cannot both
// take it. The file itself is left in place: removing it would let a third process lock a new file
// while the holder still locks the old one.
#pragma once

#include "IInstanceLock.h"

#include <wx/string.h>

namespace vexmor::obpyx {

class InstanceLock : public IInstanceLock {
public:
    // The lock file is named on first use, from the wx application name and the login name.
    InstanceLock() = default;
    // The lock file at path (tests and tools).
    explicit InstanceLock(const wxString& path);
    ~InstanceLock() override;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool IsAnotherRunning() override;
    bool IsHeld() const override { return fd_ >= 0; }

    // wxGetHomeDir() + "/" + application name + "-" + wxGetUserId(); empty without a wx
    // application object.
    static wxString DefaultPath();
    const wxString& Path() const { return path_; }

private:
    wxString path_;
    int fd_ = -1;
};

}  // namespace vexmor::obpyx
