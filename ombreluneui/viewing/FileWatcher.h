// A small directory watcher over inotify. One FileWatcher owns one inotify instance and, once
// watch() is called, one thread that reads its events and reports them to the listener of the
// watch they belong to. Recursive watches follow sub-folders as they appear.
//
// What is reported, per file name relative to the folder it is in:
// - Add: a file or folder was created in a watched folder, or was found there when a folder that
//   appeared was scanned after its watch was added.
// - Delete: a file or folder was removed, or moved out of the watched tree.
// - Modified: a file that was open for writing was closed (not every single write, so that a
//   listener never sees a half-written file).
// - Moved: a file was renamed within one watched folder (oldFilename is its former name), or
//   was moved into the folder from elsewhere (oldFilename empty; a move between two watched
//   folders is a Delete in the old one and such a Moved in the new one). Either way complete
//   content now stands under filename, as after an editor's save through a temporary file.
//
// Events can be missed: files written in a folder before its watch was added (a folder that just
// appeared, or one moved into the tree), or events dropped when the kernel's event queue
// overflowed. Then handleMissedEvents names the folder (after an overflow, the watched folder
// with everything below it), once its watch stands: every later change has its own event, and
// what came before is on disk for the listener to look at.
//
// Listener calls come from the watcher thread, one at a time. An exception thrown by a listener
// is caught and logged; the thread goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vexmor::obpyx {

using WatchID = std::int64_t;

namespace Actions {
enum Action { Add = 1, Delete = 2, Modified = 3, Moved = 4 };
}
using Action = Actions::Action;

namespace Errors {
// A failed addWatch returns one of these (never -1, which callers use for "no watch").
enum Error : WatchID {
    FileNotFound = -2,
    FileNotReadable = -3,
    WatcherFailed = -4,
    TooManyWatches = -5,
    FileRepeated = -6,
};
}  // namespace Errors

class FileWatcher;

class FileWatchListener {
public:
    virtual ~FileWatchListener() = default;
    // dir is the folder the file is in, always ending in "/".
    virtual void handleFileAction(WatchID watchid, const std::string& dir, const std::string& filename,
                                  Action action, std::string oldFilename = "") = 0;
    // Changes in dir (and, with recursive, in every folder below it) may have gone unreported;
    // the watch on them stands now. dir ends in "/". Nothing by default.
    virtual void handleMissedEvents(WatchID /*watchid*/, const std::string& /*dir*/, bool /*recursive*/) {}
};

class FileWatcher {
public:
    FileWatcher();
    // Ends the watcher thread (promptly, through an eventfd) and closes every watch.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches directory (and, when recursive, every folder below it, also those that appear
    // later) for listener, which is not owned. Returns the watch's id (positive) or a negative
    // Errors value; never -1. May be called before or after watch().
    WatchID addWatch(const std::string& directory, FileWatchListener* listener, bool recursive);

    // Ends the watch. When it returns, its listener is not called any more and is not being
    // called on another thread (called from within a listener call, only the former holds).
    void removeWatch(WatchID watchid);

    // Starts the watcher thread; a second call does nothing.
    void watch();

private:
    struct State;
    void Run();

    std::unique_ptr<State> state_;
    std::thread thread_;
};

// For tests only: called on the watcher thread each time events are ready, before they are read
// (the moment a watcher that is late, busy with a long listener call, say, is at). Empty by
// default.
void SetFileWatcherReadHook(std::function<void()> hook);

}  // namespace vexmor::obpyx
