// The inotify directory watcher on real folders: what an editor's saves, renames and new
// sub-folders are reported as, removal of a watch, a prompt shutdown and a listener that throws.
#include "FileWatcher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vexmor::obpyx;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Seen {
    std::string dir;
    std::string file;
    Action action;
    std::string old;
};

// Records every call; tests wait for the calls they expect.
class RecordingListener : public FileWatchListener {
public:
    std::function<void(const Seen&)> onCall;

    void handleFileAction(WatchID, const std::string& dir, const std::string& filename, Action action,
                          std::string oldFilename) override {
        Seen seen{dir, filename, action, oldFilename};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(seen);
        }
        changed_.notify_all();
        if (onCall) onCall(seen);
    }

    std::vector<Seen> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    int Count(const std::string& dir, const std::string& file, Action action) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(dir, file, action);
    }

    // Waits until a call with these values has come; false after the timeout.
    bool WaitFor(const std::string& dir, const std::string& file, Action action,
                 std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return CountLocked(dir, file, action) > 0; });
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

    std::string Dump() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const Seen& s : seen_) {
            text += s.dir + s.file + " " + std::to_string(static_cast<int>(s.action)) + " [" + s.old + "]\n";
        }
        return text;
    }

private:
    int CountLocked(const std::string& dir, const std::string& file, Action action) {
        int count = 0;
        for (const Seen& s : seen_) {
            if (s.dir == dir && s.file == file && s.action == action) ++count;
        }
        return count;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class FileWatcherTest : public testing::Test {
public:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/watch.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        root = base + "/root";
        outside = base + "/outside";
        fs::create_directories(root);
        fs::create_directories(outside);
    }
    void TearDown() override {
        watcher.reset();
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // Watches root with listener and starts the thread.
    WatchID Watch(bool recursive = true) {
        const WatchID id = watcher->addWatch(root, &listener, recursive);
        EXPECT_GT(id, 0);
        watcher->watch();
        return id;
    }

    std::string Dir(const std::string& relative = "") { return root + "/" + relative; }

    std::string base, root, outside;
    RecordingListener listener;
    std::unique_ptr<FileWatcher> watcher = std::make_unique<FileWatcher>();
};

TEST_F(FileWatcherTest, NewSubFoldersAreWatchedAndFilesMadeBeforeTheirWatchAreReported) {
    Watch();
    // Made in one go: the inner folders and the file exist before the watcher can add watches.
    fs::create_directories(Dir("a/b/c"));
    WriteFile(Dir("a/b/c/early.txt"), "early");
    ASSERT_TRUE(listener.WaitFor(Dir(), "a", Actions::Add)) << listener.Dump();
    ASSERT_TRUE(listener.WaitFor(Dir("a/b/c/"), "early.txt", Actions::Add)) << listener.Dump();

    // Later files in the new folders come through their own watches.
    std::this_thread::sleep_for(50ms);
    WriteFile(Dir("a/b/c/late.txt"), "late");
    EXPECT_TRUE(listener.WaitFor(Dir("a/b/c/"), "late.txt", Actions::Add)) << listener.Dump();
    EXPECT_TRUE(listener.WaitFor(Dir("a/b/c/"), "late.txt", Actions::Modified)) << listener.Dump();
    fs::remove(Dir("a/b/c/late.txt"));
    EXPECT_TRUE(listener.WaitFor(Dir("a/b/c/"), "late.txt", Actions::Delete)) << listener.Dump();
}

TEST_F(FileWatcherTest, NonRecursiveWatchReportsTheFolderButNotItsFiles) {
    Watch(false);
    fs::create_directories(Dir("sub"));
    ASSERT_TRUE(listener.WaitFor(Dir(), "sub", Actions::Add));
    std::this_thread::sleep_for(50ms);
    WriteFile(Dir("sub/inner.txt"), "x");
    WriteFile(Dir("marker.txt"), "x");
    ASSERT_TRUE(listener.WaitFor(Dir(), "marker.txt", Actions::Modified));
    EXPECT_EQ(listener.Count(Dir("sub/"), "inner.txt", Actions::Add), 0) << listener.Dump();
}

TEST_F(FileWatcherTest, SaveInPlaceIsOneModifiedAfterClose) {
    WriteFile(Dir("doc.txt"), "old");
    Watch();
    const int fd = ::open(Dir("doc.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(::write(fd, "chunk", 5), 5);
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener.Count(Dir(), "doc.txt", Actions::Modified), 0) << "reported while still open";
    ::close(fd);
    ASSERT_TRUE(listener.WaitFor(Dir(), "doc.txt", Actions::Modified));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(listener.Count(Dir(), "doc.txt", Actions::Modified), 1) << listener.Dump();
}

TEST_F(FileWatcherTest, RenamesAreReportedByWhereTheyComeFromAndGo) {
    struct Case {
        const char* what;
        std::function<void(FileWatcherTest&)> act;
        std::vector<Seen> expected;  // dir relative to root
    };
    const std::vector<Case> cases = {
        {"rename within a folder (save through a temporary file)",
         [](FileWatcherTest& t) {
             WriteFile(t.Dir("doc.txt.tmp1"), "new");
             fs::rename(t.Dir("doc.txt.tmp1"), t.Dir("doc.txt"));
         },
         {{"", "doc.txt", Actions::Moved, "doc.txt.tmp1"}}},
        {"moved in from outside the watch",
         [](FileWatcherTest& t) {
             WriteFile(t.outside + "/in.txt", "in");
             fs::rename(t.outside + "/in.txt", t.Dir("in.txt"));
         },
         {{"", "in.txt", Actions::Moved, ""}}},
        {"moved out of the watch",
         [](FileWatcherTest& t) {
             WriteFile(t.Dir("out.txt"), "out");
             std::this_thread::sleep_for(50ms);
             fs::rename(t.Dir("out.txt"), t.outside + "/out.txt");
         },
         {{"", "out.txt", Actions::Delete, ""}}},
        {"moved between two watched folders",
         [](FileWatcherTest& t) {
             fs::create_directories(t.Dir("one"));
             fs::create_directories(t.Dir("two"));
             std::this_thread::sleep_for(100ms);
             WriteFile(t.Dir("one/f.txt"), "f");
             fs::rename(t.Dir("one/f.txt"), t.Dir("two/g.txt"));
         },
         {{"one/", "f.txt", Actions::Delete, ""}, {"two/", "g.txt", Actions::Moved, ""}}},
        {"a renamed folder keeps being watched under its new name",
         [](FileWatcherTest& t) {
             fs::create_directories(t.Dir("old"));
             std::this_thread::sleep_for(100ms);
             fs::rename(t.Dir("old"), t.Dir("new"));
             std::this_thread::sleep_for(50ms);
             WriteFile(t.Dir("new/x.txt"), "x");
         },
         {{"", "new", Actions::Moved, "old"}, {"new/", "x.txt", Actions::Modified, ""}}},
    };
    Watch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listener.Clear();
        c.act(*this);
        for (const Seen& e : c.expected) {
            EXPECT_TRUE(listener.WaitFor(Dir(e.dir), e.file, e.action)) << e.file << "\n" << listener.Dump();
            for (const Seen& s : listener.All()) {
                if (s.dir == Dir(e.dir) && s.file == e.file && s.action == e.action) {
                    EXPECT_EQ(s.old, e.old);
                }
            }
        }
    }
}

TEST_F(FileWatcherTest, RemovedWatchReportsNothingMore) {
    const WatchID id = Watch();
    WriteFile(Dir("before.txt"), "x");
    ASSERT_TRUE(listener.WaitFor(Dir(), "before.txt", Actions::Modified));
    watcher->removeWatch(id);
    listener.Clear();
    WriteFile(Dir("after.txt"), "x");
    fs::create_directories(Dir("sub"));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(listener.All().empty()) << listener.Dump();
    // The same folder can be watched again.
    EXPECT_GT(watcher->addWatch(root, &listener, true), 0);
}

TEST_F(FileWatcherTest, RemoveWatchWaitsForACallInProgress) {
    std::atomic<bool> inCall{false};
    std::atomic<bool> callDone{false};
    listener.onCall = [&](const Seen&) {
        inCall = true;
        std::this_thread::sleep_for(300ms);
        callDone = true;
    };
    const WatchID id = Watch();
    WriteFile(Dir("slow.txt"), "x");
    while (!inCall) std::this_thread::sleep_for(1ms);
    watcher->removeWatch(id);
    EXPECT_TRUE(callDone);
}

TEST_F(FileWatcherTest, RemoveWatchFromWithinItsListenerDoesNotBlock) {
    std::atomic<WatchID> id{0};
    std::atomic<bool> removed{false};
    listener.onCall = [&](const Seen&) {
        watcher->removeWatch(id);
        removed = true;
    };
    id = Watch();
    WriteFile(Dir("x.txt"), "x");
    for (int i = 0; i < 300 && !removed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(removed);
}

TEST_F(FileWatcherTest, ShutdownIsPrompt) {
    Watch();
    WriteFile(Dir("x.txt"), "x");
    ASSERT_TRUE(listener.WaitFor(Dir(), "x.txt", Actions::Modified));
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    watcher.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, 100ms);
}

TEST_F(FileWatcherTest, AThrowingListenerDoesNotStopTheWatcher) {
    int calls = 0;
    listener.onCall = [&](const Seen& seen) {
        ++calls;
        if (seen.file == "throw-std.txt") throw std::runtime_error("listener failure");
        if (seen.file == "throw-other.txt") throw 42;
    };
    Watch();
    WriteFile(Dir("throw-std.txt"), "x");
    WriteFile(Dir("throw-other.txt"), "x");
    ASSERT_TRUE(listener.WaitFor(Dir(), "throw-other.txt", Actions::Modified));
    WriteFile(Dir("after.txt"), "x");
    EXPECT_TRUE(listener.WaitFor(Dir(), "after.txt", Actions::Modified)) << listener.Dump();
}

TEST_F(FileWatcherTest, FailedAddWatchIsNegativeButNeverMinusOne) {
    WriteFile(Dir("plain.txt"), "x");
    ASSERT_GT(watcher->addWatch(root, &listener, true), 0);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"missing folder", base + "/missing"},
        {"a file, not a folder", Dir("plain.txt")},
        {"the same folder twice", root + "/"},
        {"empty path", ""},
    };
    for (const auto& [what, path] : cases) {
        SCOPED_TRACE(what);
        const WatchID id = watcher->addWatch(path, &listener, true);
        EXPECT_LT(id, 0);
        EXPECT_NE(id, -1);
    }
}

}  // namespace
