// Whether a viewing copy is still in use, so that it must not go: a process holds it open, or
// its folder holds something the program did not put there (an editor's lock or backup file, a
// file saved beside it). The open files of the processes are read from /proc once for each
// check object, at its first question, so one object serves one scan.
#pragma once

#include "ObservedFile.h"

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexmor::obpyx {

class CopyUse {
public:
    // True when the copy must stay: a process holds it open, or its folder holds anything else.
    bool InUse(const ObservedFile& record);
    // The names of the entries in the copy's folder other than the copy itself, sorted.
    static std::vector<std::string> Company(const ObservedFile& record);

private:
    // True when a process holds the file of that device and inode open.
    bool HeldOpen(dev_t device, ino_t inode);

    bool read = false;
    std::set<std::pair<dev_t, ino_t>> openFiles;
};

}  // namespace vexmor::obpyx
