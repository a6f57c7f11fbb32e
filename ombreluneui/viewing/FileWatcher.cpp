#include "FileWatcher.h"

#include "ob_logger.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

OB_LOG_CATEGORY("FileWatcher")

namespace vexmor::obpyx {

namespace {

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                      IN_EXCL_UNLINK;

// How long the thread waits for the second half of a rename whose first half ended a read.
constexpr int kRenamePairWaitMs = 10;

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string AsDir(const std::string& folder) {
    if (!folder.empty() && folder.back() == '/') return folder;
    return folder + "/";
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of a folder, without "." and "..", each with whether it is a folder (symbolic
// links are not followed).
std::vector<std::pair<std::string, bool>> ListFolder(const std::string& folder) {
    std::vector<std::pair<std::string, bool>> entries;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return entries;
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) isFolder = IsFolder(JoinPath(folder, name));
        entries.emplace_back(name, isFolder);
    }
    ::closedir(dir);
    return entries;
}

std::mutex readHookMutex;
std::function<void()>& ReadHook() {
    static std::function<void()> hook;
    return hook;
}

void CallReadHook() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(readHookMutex);
        hook = ReadHook();
    }
    if (hook) hook();
}

}  // namespace

struct FileWatcher::State {
    struct Watch {
        FileWatchListener* listener = nullptr;
        bool recursive = false;
        std::string root;  // without a final "/" (except the root folder itself)
    };
    struct Folder {
        WatchID watch = 0;
        std::string path;
    };
    // One listener call that the thread is to make: a file action, or, with missed, changes in
    // dir (and below it when recursive) that may have gone unreported.
    struct Notice {
        WatchID watch;
        std::string dir;
        std::string filename;
        Action action;
        std::string oldFilename;
        bool missed = false;
        bool recursive = false;
    };
    // The first half of a rename, waiting for its second.
    struct MovedFrom {
        std::uint32_t cookie = 0;
        int wd = -1;
        std::string name;
        bool isFolder = false;
    };

    int inotifyFd = -1;
    int wakeFd = -1;
    std::mutex mutex;          // guards everything below
    std::mutex callbackMutex;  // held by the thread for each listener call
    std::map<WatchID, Watch> watches;
    std::map<int, Folder> folders;
    WatchID nextId = 1;
    std::thread::id threadId;
    bool started = false;

    // Adds an inotify watch for path under watch id; with recursive, for every folder below it
    // too. With notices, every entry found below path is reported as added (a folder that just
    // appeared may have been filled before its watch existed). added, when given, receives every
    // watch descriptor added. Returns the inotify result for path itself.
    int AddFolder(WatchID id, const std::string& path, bool recursive, std::vector<Notice>* notices,
                  std::set<int>* added = nullptr) {
        const int wd = ::inotify_add_watch(inotifyFd, path.c_str(), kFolderMask);
        if (wd < 0) return -errno;
        folders[wd] = Folder{id, path};
        if (added != nullptr) added->insert(wd);
        if (!recursive && notices == nullptr) return wd;
        for (const auto& [name, isFolder] : ListFolder(path)) {
            if (notices != nullptr) notices->push_back(Notice{id, AsDir(path), name, Actions::Add, ""});
            if (isFolder && recursive) AddFolder(id, JoinPath(path, name), true, notices, added);
        }
        return wd;
    }

    // After events were lost: watches every folder of every watch anew (a folder made meanwhile
    // has none yet), drops those of folders that went, and tells each listener to look at all
    // its folders, whose watches stand by then.
    void Resync(std::vector<Notice>& notices) {
        for (const auto& [id, watch] : watches) {
            std::set<int> standing;
            AddFolder(id, watch.root, watch.recursive, nullptr, &standing);
            for (auto it = folders.begin(); it != folders.end();) {
                if (it->second.watch == id && standing.count(it->first) == 0) {
                    ::inotify_rm_watch(inotifyFd, it->first);
                    it = folders.erase(it);
                } else {
                    ++it;
                }
            }
            notices.push_back(Missed(id, watch.root, watch.recursive));
        }
    }

    static Notice Missed(WatchID id, const std::string& path, bool recursive) {
        Notice notice{id, AsDir(path), std::string(), Actions::Modified, std::string()};
        notice.missed = true;
        notice.recursive = recursive;
        return notice;
    }

    // Drops the watches of path and of every folder below it.
    void RemoveFolders(WatchID id, const std::string& path) {
        const std::string prefix = AsDir(path);
        for (auto it = folders.begin(); it != folders.end();) {
            if (it->second.watch == id &&
                (it->second.path == path || it->second.path.compare(0, prefix.size(), prefix) == 0)) {
                ::inotify_rm_watch(inotifyFd, it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Gives the watches of oldPath and below the paths under newPath after a folder's rename.
    void RenameFolders(WatchID id, const std::string& oldPath, const std::string& newPath) {
        const std::string prefix = AsDir(oldPath);
        for (auto& [wd, folder] : folders) {
            if (folder.watch != id) continue;
            if (folder.path == oldPath) {
                folder.path = newPath;
            } else if (folder.path.compare(0, prefix.size(), prefix) == 0) {
                folder.path = AsDir(newPath) + folder.path.substr(prefix.size());
            }
        }
    }

    const Folder* FindFolder(int wd) const {
        auto it = folders.find(wd);
        return it == folders.end() ? nullptr : &it->second;
    }

    bool IsRecursive(WatchID id) const {
        auto it = watches.find(id);
        return it != watches.end() && it->second.recursive;
    }

    // A rename's first half whose second half did not come: the entry left the folder.
    void MovedOut(const MovedFrom& from, std::vector<Notice>& notices) {
        const Folder* folder = FindFolder(from.wd);
        if (folder == nullptr) return;
        const Folder copy = *folder;
        notices.push_back(Notice{copy.watch, AsDir(copy.path), from.name, Actions::Delete, ""});
        if (from.isFolder) RemoveFolders(copy.watch, JoinPath(copy.path, from.name));
    }

    // An entry that came into a folder: created (Add) or moved in (Moved without a former name).
    // A folder gets its watches only now: what was saved in it before has no event, so the
    // listener is told to look at it once they stand.
    void CameIn(const Folder& folder, const std::string& name, bool isFolder, Action action,
                std::vector<Notice>& notices) {
        notices.push_back(Notice{folder.watch, AsDir(folder.path), name, action, ""});
        if (isFolder && IsRecursive(folder.watch)) {
            const std::string path = JoinPath(folder.path, name);
            if (AddFolder(folder.watch, path, true, &notices) >= 0) notices.push_back(Missed(folder.watch, path, true));
        }
    }

    // Turns one inotify event into notices, keeping the watch tables up to date. pending holds
    // a rename's first half until the next event shows whether its second half follows;
    // overflowed is set when the kernel dropped events.
    void Translate(const inotify_event& event, MovedFrom& pending, std::vector<Notice>& notices, bool& overflowed) {
        const std::string name = event.len > 0 ? std::string(event.name) : std::string();
        const bool isFolder = (event.mask & IN_ISDIR) != 0;

        if (pending.wd >= 0 && !((event.mask & IN_MOVED_TO) && event.cookie == pending.cookie)) {
            MovedOut(pending, notices);
            pending = MovedFrom{};
        }
        if (event.mask & IN_Q_OVERFLOW) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "inotify queue overflow: file events were lost; every folder is looked at");
            overflowed = true;
            return;
        }
        if (event.mask & IN_IGNORED) {
            folders.erase(event.wd);
            return;
        }
        const Folder* found = FindFolder(event.wd);
        if (found == nullptr) return;
        const Folder folder = *found;

        if (event.mask & IN_DELETE_SELF) {
            folders.erase(event.wd);
            return;
        }
        if (event.mask & IN_MOVED_FROM) {
            pending = MovedFrom{event.cookie, event.wd, name, isFolder};
            return;
        }
        if (event.mask & IN_MOVED_TO) {
            if (pending.wd >= 0 && event.cookie == pending.cookie) {
                const MovedFrom from = pending;
                pending = MovedFrom{};
                const Folder* source = FindFolder(from.wd);
                if (source != nullptr && source->watch == folder.watch) {
                    const std::string oldPath = JoinPath(source->path, from.name);
                    if (from.wd == event.wd) {
                        notices.push_back(Notice{folder.watch, AsDir(folder.path), name, Actions::Moved, from.name});
                    } else {
                        notices.push_back(Notice{folder.watch, AsDir(source->path), from.name, Actions::Delete, ""});
                        notices.push_back(Notice{folder.watch, AsDir(folder.path), name, Actions::Moved, ""});
                    }
                    if (isFolder) RenameFolders(folder.watch, oldPath, JoinPath(folder.path, name));
                    return;
                }
                MovedOut(from, notices);
            }
            CameIn(folder, name, isFolder, Actions::Moved, notices);
            return;
        }
        if (event.mask & IN_CREATE) {
            CameIn(folder, name, isFolder, Actions::Add, notices);
            return;
        }
        if (event.mask & IN_DELETE) {
            notices.push_back(Notice{folder.watch, AsDir(folder.path), name, Actions::Delete, ""});
            return;
        }
        if ((event.mask & IN_CLOSE_WRITE) && !isFolder) {
            notices.push_back(Notice{folder.watch, AsDir(folder.path), name, Actions::Modified, ""});
        }
    }
};

FileWatcher::FileWatcher() : state_(std::make_unique<State>()) {
    state_->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->inotifyFd < 0 || state_->wakeFd < 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Could not set up the file watcher (%d).", errno);
    }
}

FileWatcher::~FileWatcher() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        ssize_t written;
        do {
            written = ::write(state_->wakeFd, &one, sizeof one);
        } while (written < 0 && errno == EINTR);
        thread_.join();
    }
    if (state_->inotifyFd >= 0) ::close(state_->inotifyFd);
    if (state_->wakeFd >= 0) ::close(state_->wakeFd);
}

WatchID FileWatcher::addWatch(const std::string& directory, FileWatchListener* listener, bool recursive) {
    if (listener == nullptr || directory.empty()) return Errors::FileNotFound;
    if (state_->inotifyFd < 0 || state_->wakeFd < 0) return Errors::WatcherFailed;
    std::string root = directory;
    while (root.size() > 1 && root.back() == '/') root.pop_back();

    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errors::FileNotFound;
    if (::access(root.c_str(), R_OK | X_OK) != 0) return Errors::FileNotReadable;

    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& [id, watch] : state_->watches) {
        if (watch.root == root) return Errors::FileRepeated;
    }
    const WatchID id = state_->nextId++;
    const int result = state_->AddFolder(id, root, recursive, nullptr);
    if (result < 0) {
        state_->RemoveFolders(id, root);
        switch (-result) {
            case ENOSPC:
                return Errors::TooManyWatches;
            case EACCES:
                return Errors::FileNotReadable;
            case ENOENT:
            case ENOTDIR:
                return Errors::FileNotFound;
            default:
                return Errors::WatcherFailed;
        }
    }
    state_->watches[id] = State::Watch{listener, recursive, root};
    return id;
}

void FileWatcher::removeWatch(WatchID watchid) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->watches.find(watchid);
        if (it == state_->watches.end()) return;
        state_->RemoveFolders(watchid, it->second.root);
        state_->watches.erase(it);
        if (state_->started && std::this_thread::get_id() == state_->threadId) return;
    }
    // Wait for a listener call that may be running on the watcher thread; none starts for this
    // watch afterwards, since each call checks under callbackMutex that its watch still exists.
    std::lock_guard<std::mutex> wait(state_->callbackMutex);
}

void FileWatcher::watch() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started || state_->inotifyFd < 0 || state_->wakeFd < 0) return;
    thread_ = std::thread(&FileWatcher::Run, this);
    state_->threadId = thread_.get_id();
    state_->started = true;
}

void FileWatcher::Run() {
    State& state = *state_;
    alignas(inotify_event) char buffer[64 * 1024];
    State::MovedFrom pending;
    bool stop = false;

    while (!stop) {
        pollfd fds[2] = {{state.wakeFd, POLLIN, 0}, {state.inotifyFd, POLLIN, 0}};
        // With a rename's first half waiting, wait only briefly for its second half.
        const int timeout = pending.wd >= 0 ? kRenamePairWaitMs : -1;
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "The file watcher stopped: poll failed (%d).", errno);
            return;
        }
        if (fds[0].revents != 0) break;

        std::vector<State::Notice> notices;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (ready == 0) {
                state.MovedOut(pending, notices);
                pending = State::MovedFrom{};
            } else if (fds[1].revents & POLLIN) {
                CallReadHook();
                const ssize_t length = ::read(state.inotifyFd, buffer, sizeof buffer);
                if (length < 0 && errno != EAGAIN && errno != EINTR) {
                    ob_log(OB_LOGGER(), OB_LOG_ERROR, "The file watcher stopped: read failed (%d).", errno);
                    stop = true;
                }
                bool overflowed = false;
                for (ssize_t offset = 0; length > 0 && offset < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                    state.Translate(*event, pending, notices, overflowed);
                    offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
                if (overflowed) state.Resync(notices);
            } else if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "The file watcher stopped: its inotify instance failed.");
                stop = true;
            }
        }

        for (const State::Notice& notice : notices) {
            std::lock_guard<std::mutex> calling(state.callbackMutex);
            FileWatchListener* listener = nullptr;
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                auto it = state.watches.find(notice.watch);
                if (it != state.watches.end()) listener = it->second.listener;
            }
            if (listener == nullptr) continue;
            try {
                if (notice.missed) {
                    listener->handleMissedEvents(notice.watch, notice.dir, notice.recursive);
                } else {
                    listener->handleFileAction(notice.watch, notice.dir, notice.filename, notice.action,
                                               notice.oldFilename);
                }
            } catch (const std::exception& error) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "A file watch listener failed: %s", error.what());
            } catch (...) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "A file watch listener failed.");
            }
        }
    }
}

void SetFileWatcherReadHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(readHookMutex);
    ReadHook() = std::move(hook);
}

}  // namespace vexmor::obpyx
