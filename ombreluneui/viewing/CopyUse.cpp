/*
 * Tells whether a viewing copy is still in use: another entry beside it in its folder counts as
 * use, otherwise the copy's device and inode are looked up among files held open by processes. The
 * /proc descriptors are read once per CopyUse object and kept in openFiles for later calls.
 */
#include "CopyUse.h"

#include "CopyFolder.h"

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>

namespace vexmor::obpyx {

// Sorted, so the same folder gives the same list; empty when the record names no copy or the
// folder cannot be opened.
std::vector<std::string> CopyUse::Company(const ObservedFile& record) {
    std::vector<std::string> names;
    if (!NamesACopy(record)) return names;
    if (DIR* entries = ::opendir(CopyFolderOf(record).c_str())) {
        while (const dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != record.name) names.push_back(name);
        }
        ::closedir(entries);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool CopyUse::InUse(const ObservedFile& record) {
    if (!NamesACopy(record)) return false;
    // Any other entry counts as use without reading descriptors.
    if (!Company(record).empty()) return true;
    struct stat copy {};
    if (::stat(CopyPathOf(record).c_str(), &copy) != 0) return false;
    return HeldOpen(copy.st_dev, copy.st_ino);
}

bool CopyUse::HeldOpen(dev_t device, ino_t inode) {
    // read is set before /proc is opened, so a failure there is not retried: later calls answer
    // false.
    if (!read) {
        read = true;
        // Every descriptor of every process, as lsof finds them (the processes of this user are
        // the ones that can see the copy, and the ones this process may look into).
        DIR* processes = ::opendir("/proc");
        if (processes == nullptr) return false;
        while (const dirent* process = ::readdir(processes)) {
            if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
            const std::string fds = std::string("/proc/") + process->d_name + "/fd";
            DIR* descriptors = ::opendir(fds.c_str());
            if (descriptors == nullptr) continue;
            while (const dirent* fd = ::readdir(descriptors)) {
                if (fd->d_name[0] == '.') continue;
                struct stat held {};
                if (::stat((fds + "/" + fd->d_name).c_str(), &held) == 0 && S_ISREG(held.st_mode)) {
                    openFiles.emplace(held.st_dev, held.st_ino);
                }
            }
            ::closedir(descriptors);
        }
        ::closedir(processes);
    }
    return openFiles.count({device, inode}) != 0;
}

}  // namespace vexmor::obpyx
