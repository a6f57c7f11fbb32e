// Observation of viewing copies with the real directory watcher on the cache folder, the real
// engine and the real key database in a private Secret Service: changed copies are written
// back into their encrypted files, and nothing the user changed is lost or overwritten by a
// failed or refused write-back.
//
// One key is derived for the whole program (256 MiB, seconds); every fixture is encrypted with it.
#include "Config.h"
#include "FileWatcher.h"
#include "late_watcher.h"
#include "LockedConfig.h"
#include "LockedCryptoEngine.h"
#include "OpenedFolder.h"
#include "Paths.h"
#include "TempDirListener.h"
#include "UserSecret.h"
#include "WriteBackTarget.h"
#include "key_store_stack.h"
#include "ob_providers.h"
#include "ob_types.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace vexmor::obpyx;
using vexmor::obpyx::test::KeyStoreStack;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kPassphrase[] = "Viewing-Copies-9";
const char kMissingGuid[] = "{0BADC0DE-0000-4000-8000-000000000000}";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Saves in place as an editor does (truncate, write, close), with the modification time set
// before the close when given.
void SaveInPlace(const std::string& path, const std::string& text, const timespec* mtime = nullptr) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (mtime != nullptr) {
        const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
        ASSERT_EQ(::futimens(fd, times), 0);
    }
    ASSERT_EQ(::close(fd), 0);
}

// Waits for done, with a limit that a machine under heavy load meets.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits until the file system's clock has moved past path's last change (its times are taken
// from a clock that moves in steps of milliseconds), so that the next change of the file shows in
// its status-change time.
void WaitForClockPast(const std::string& path) {
    struct stat file {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0) << path;
    const std::string probe = path + ".clock";
    const auto past = [&] {
        WriteFile(probe, "");
        struct stat now {};
        return ::stat(probe.c_str(), &now) == 0 &&
               (now.st_ctim.tv_sec > file.st_ctim.tv_sec ||
                (now.st_ctim.tv_sec == file.st_ctim.tv_sec && now.st_ctim.tv_nsec > file.st_ctim.tv_nsec));
    };
    const bool moved = WaitUntil(past);
    ::unlink(probe.c_str());
    ASSERT_TRUE(moved) << "the clock stood still";
}

std::time_t MtimeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtime;
}

// Makes the kernel drop events of the watched folder: more events than its queue holds, each
// creation and removal of a file in folder one.
void OverflowEventQueue(const std::string& folder) {
    int limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    const std::string file = folder + "/flood";
    for (int events = 0; events <= limit + 16; events += 2) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        ASSERT_EQ(::unlink(file.c_str()), 0);
    }
}

// A viewing copy: the encrypted file it came from and the plain copy in its cache folder.
struct ViewCopy {
    std::string encrypted;
    std::string hash;
    std::string name;
    std::string copy;
};

struct FailureLog;

class TempDirListenerTest : public testing::Test {
public:
    static void SetUpTestSuite() {
        store_ = std::make_unique<KeyStoreStack>("ObPyxSecretTest");
        config_ = &store_->config;
        engine_ = &store_->engine;
        const KeyItem created = engine_->CreateKey("Viewer", kPassphrase);
        key_ = std::make_unique<Key>();
        ASSERT_TRUE(config_->GetKey(created.guid, *key_));
    }
    static void TearDownTestSuite() {
        key_.reset();
        engine_ = nullptr;
        config_ = nullptr;
        store_.reset();
    }

protected:
    void SetUp() override {
        ASSERT_NE(key_, nullptr);
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/view.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        work = pattern;
        cache = GetCacheDir().string();
        std::vector<ObservedFile> rows;
        ASSERT_TRUE(config_->ListObservedFiles(rows));
        for (const ObservedFile& row : rows) config_->DeleteObservedFile(row.name, row.hash);
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(cache)) fs::remove_all(entry.path(), ignored);
    }
    void TearDown() override {
        listener.reset();
        std::error_code ignored;
        fs::remove_all(work, ignored);
    }

    // The listener under test, on the shared key database and engine, with a clock that runs
    // offset seconds ahead, or stands at fixedNow when that is set.
    TempDirListener& Listener() {
        if (!listener) {
            listener = std::make_unique<TempDirListener>(config_, engine_, [this] {
                const std::time_t fixed = fixedNow.load();
                return fixed != 0 ? fixed : std::time(nullptr) + offset.load();
            });
        }
        return *listener;
    }

    // Encrypts content with key into a new encrypted file and decrypts it into a cache folder.
    ViewCopy MakeViewCopy(const std::string& name, const std::string& content, const Key* key = nullptr,
                          int format = 1) {
        if (key == nullptr) key = key_.get();
        ViewCopy view;
        const std::string folder = work + "/src" + std::to_string(++counter);
        fs::create_directories(folder);
        const std::string plain = folder + "/" + name;
        WriteFile(plain, content);
        view.encrypted = plain + ".qelvox";
        engine_->EncryptWithKey(plain, view.encrypted, *key, format);
        fs::remove(plain);
        char hash[65];
        std::snprintf(hash, sizeof hash, "%064x", 0xabc000 + counter);
        view.hash = hash;
        view.name = name;
        fs::create_directories(cache + "/" + view.hash);
        view.copy = cache + "/" + view.hash + "/" + name;
        WriteFile(view.copy, content);
        return view;
    }

    // A fresh listener telling log of its failures, observing a new copy whose record knows the
    // encrypted file it came from.
    template <typename Log>
    ViewCopy ObserveWithIdentity(const std::string& name, Log& log) {
        listener.reset();
        Listener().SetFailureReporter(log.Reporter());
        const ViewCopy view = MakeViewCopy(name, "as opened");
        Listener().AddObservedFile(view.name, view.hash, view.encrypted, view.copy, key_->guid, 1,
                                   IdentityOf(view.encrypted));
        return view;
    }

    void Observe(const ViewCopy& view, const std::string& guid = "", int format = 1) {
        Listener().AddObservedFile(view.name, view.hash, view.encrypted, view.copy,
                                   guid.empty() ? key_->guid : guid, format);
    }

    // The plain content of an encrypted file, decrypted with the key.
    std::string Decrypted(const std::string& encrypted) {
        const std::string out = work + "/out" + std::to_string(++counter);
        try {
            engine_->DecryptWithKey(encrypted, out, *key_);
        } catch (const std::exception& error) {
            return std::string("<failed: ") + error.what() + ">";
        }
        std::string text = ReadFile(out);
        fs::remove(out);
        return text;
    }

    // A key of another GUID with the same parameters and other bytes, stored; n tells keys apart.
    static Key StoreOtherKey(int n) {
        Key other = *key_;
        other.guid = "{5EC0AD00-0000-4000-8000-00000000000" + std::to_string(n) + "}";
        other.name = "Derived_Other@20260101T00000" + std::to_string(n) + "Z";
        for (auto& byte : other.value) byte ^= static_cast<std::uint8_t>(0x5A + n);
        EXPECT_TRUE(config_->AddKey(other, "Other-Pass-" + std::to_string(n)));
        return other;
    }

    // Changes the encrypted file of view after its record was made (a byte in its middle, with its
    // size and times put back, when contentChanged; else its mode alone), then saves the copy and
    // looks: new content blocks the write-back, told as changed since, and leaves the file as it
    // is; a changed status alone does not, and the edit arrives.
    void ExpectOnlyNewContentBlocksTheWriteBack(const ViewCopy& view, bool contentChanged, FailureLog& log);

    std::vector<ObservedFile> Rows() {
        std::vector<ObservedFile> rows;
        EXPECT_TRUE(config_->ListObservedFiles(rows));
        return rows;
    }

    static std::unique_ptr<KeyStoreStack> store_;
    static LockedConfig* config_;  // the store's
    static LockedCryptoEngine* engine_;  // the store's
    static std::unique_ptr<Key> key_;

    std::string work;
    std::string cache;
    std::atomic<std::time_t> offset{0};
    std::atomic<std::time_t> fixedNow{0};
    std::unique_ptr<TempDirListener> listener;
    int counter = 0;
};

std::unique_ptr<KeyStoreStack> TempDirListenerTest::store_;
LockedConfig* TempDirListenerTest::config_ = nullptr;
LockedCryptoEngine* TempDirListenerTest::engine_ = nullptr;
std::unique_ptr<Key> TempDirListenerTest::key_;

std::string cache_of(const ViewCopy& view) { return fs::path(view.copy).parent_path().string(); }

// What the listener told of failed write-backs, in order.
struct FailureLog {
    std::mutex mutex;
    std::vector<WriteBackFailure> failures;
    TempDirListener::FailureReporter Reporter() {
        return [this](const WriteBackFailure& failure) {
            std::lock_guard<std::mutex> lock(mutex);
            failures.push_back(failure);
        };
    }
    // The failures told of one encrypted file: records of earlier cases may be told too.
    std::vector<WriteBackFailure> Of(const std::string& encryptedPath) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<WriteBackFailure> found;
        for (const WriteBackFailure& f : failures) {
            if (f.encryptedPath == encryptedPath) found.push_back(f);
        }
        return found;
    }
};

void TempDirListenerTest::ExpectOnlyNewContentBlocksTheWriteBack(const ViewCopy& view, bool contentChanged,
                                                                 FailureLog& log) {
    if (contentChanged) {
        struct stat st {};
        ASSERT_EQ(::stat(view.encrypted.c_str(), &st), 0);
        std::string bytes = ReadFile(view.encrypted);
        bytes[bytes.size() / 2] ^= 0x5a;
        SaveInPlace(view.encrypted, bytes, &st.st_mtim);
    } else {
        ASSERT_EQ(::chmod(view.encrypted.c_str(), 0640), 0);
    }
    const std::string before = ReadFile(view.encrypted);
    SaveInPlace(view.copy, "the user's edit");
    Listener().CheckObservedFiles();
    const std::vector<WriteBackFailure> mine = log.Of(view.encrypted);
    if (contentChanged) {
        EXPECT_TRUE(ReadFile(view.encrypted) == before) << "the changed file was written over";
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].reason, WriteBackFailure::Reason::ChangedSince);
    } else {
        EXPECT_TRUE(mine.empty()) << "told: " << (mine.empty() ? 0 : static_cast<int>(mine[0].reason));
        EXPECT_EQ(Decrypted(view.encrypted), "the user's edit");
    }
}

TEST_F(TempDirListenerTest, SavesReportedByTheWatcherAreWrittenBackAndTheCopyStays) {
    struct Case {
        const char* what;
        std::function<void(const ViewCopy&, const std::string&)> save;
    };
    const std::vector<Case> cases = {
        {"save in place", [](const ViewCopy& v, const std::string& text) { SaveInPlace(v.copy, text); }},
        {"save through a temporary file renamed over the copy",
         [](const ViewCopy& v, const std::string& text) {
             WriteFile(v.copy + ".swp", text);
             fs::rename(v.copy + ".swp", v.copy);
         }},
        {"save of a temporary file from elsewhere moved onto the copy",
         [this](const ViewCopy& v, const std::string& text) {
             WriteFile(work + "/elsewhere.tmp", text);
             fs::rename(work + "/elsewhere.tmp", v.copy);
         }},
    };
    Listener().Start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ViewCopy view = MakeViewCopy("report" + std::to_string(++n) + ".txt", "first version");
        Observe(view);
        const std::string edited = std::string("edited: ") + c.what;
        c.save(view, edited);
        EXPECT_TRUE(WaitUntil([&] { return Decrypted(view.encrypted) == edited; }))
            << Decrypted(view.encrypted);
        EXPECT_TRUE(fs::exists(view.copy));
        EXPECT_EQ(ReadFile(view.copy), edited);
    }
    Listener().Stop();
}

// A save the watcher has no event of is written back all the same once the watcher catches up:
// made in a copy's folder before the watcher, late, added the folder's watch (a new copy's folder,
// one moved away and back), or lost when the kernel's event queue overflowed.
TEST_F(TempDirListenerTest, ASaveTheWatcherHasNoEventOfIsWrittenBackOnceItCatchesUp) {
    // A copy whose folder the watcher watches: a save of it was written back.
    const auto watchedCopy = [this](const std::string& name) {
        const ViewCopy view = MakeViewCopy(name, "as opened");
        Observe(view);
        SaveInPlace(view.copy, "a save the watcher sees");
        EXPECT_TRUE(WaitUntil([&] { return Decrypted(view.encrypted) == "a save the watcher sees"; }));
        return view;
    };
    struct Case {
        const char* what;
        // Saves a copy while the watcher is held before reading; returns the copy.
        std::function<ViewCopy(const std::string& name)> saveUnseen;
    };
    const std::vector<Case> cases = {
        {"a new copy's folder, watched only after the save",
         [this](const std::string& name) {
             LateWatcher late;
             const ViewCopy view = MakeViewCopy(name, "as opened");
             EXPECT_TRUE(late.WaitHeld()) << "the folder's creation never reached the watcher";
             Observe(view);
             SaveInPlace(view.copy, "saved before its folder was watched");
             return view;
         }},
        {"a copy's folder moved away, saved there and moved back",
         [&](const std::string& name) {
             const ViewCopy view = watchedCopy(name);
             LateWatcher late;
             const std::string away = work + "/away-" + name;
             fs::rename(cache_of(view), away);
             EXPECT_TRUE(late.WaitHeld());
             SaveInPlace(away + "/" + view.name, "saved while its folder was away");
             fs::rename(away, cache_of(view));
             return view;
         }},
        {"events lost in an overflowed queue",
         [&](const std::string& name) {
             const ViewCopy view = watchedCopy(name);
             LateWatcher late;
             OverflowEventQueue(cache);
             EXPECT_TRUE(late.WaitHeld());
             SaveInPlace(view.copy, "saved while events were lost");
             return view;
         }},
    };
    Listener().Start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ViewCopy view = c.saveUnseen("unseen" + std::to_string(++n) + ".txt");
        const std::string saved = ReadFile(view.copy);
        EXPECT_TRUE(WaitUntil([&] { return Decrypted(view.encrypted) == saved; }))
            << "the save was not written back: " << Decrypted(view.encrypted);
    }
    Listener().Stop();
}

TEST_F(TempDirListenerTest, TwoSavesWithinOneSecondBothArrive) {
    Listener().Start();
    const ViewCopy view = MakeViewCopy("same-second.txt", "AAAA");
    Observe(view);
    // Same size, same whole second, only the nanoseconds differ: the database's whole seconds
    // alone could not tell these saves apart.
    const std::time_t second = std::time(nullptr) + 5;
    const timespec first{second, 100000000};
    const timespec again{second, 200000000};
    SaveInPlace(view.copy, "BBBB", &first);
    ASSERT_TRUE(WaitUntil([&] { return Decrypted(view.encrypted) == "BBBB"; }));
    SaveInPlace(view.copy, "CCCC", &again);
    EXPECT_TRUE(WaitUntil([&] { return Decrypted(view.encrypted) == "CCCC"; })) << Decrypted(view.encrypted);
    Listener().Stop();
}

// An editor that keeps its file neither open nor locked (gedit) may save again at any time: a
// scan writes the copy back and leaves it, as the watcher's write-back does.
TEST_F(TempDirListenerTest, ScanWritesBackAChangedCopyAndKeepsIt) {
    // The save was made days ago, while the program was not running: the copy expires a day
    // after its write-back, not a day after the save.
    const ViewCopy view = MakeViewCopy("scan.txt", "original");
    Observe(view);
    const timespec daysAgo{std::time(nullptr) - 3 * 86400, 0};
    SaveInPlace(view.copy, "changed while not watched", &daysAgo);
    Listener().CheckObservedFiles();
    EXPECT_EQ(Decrypted(view.encrypted), "changed while not watched");
    EXPECT_EQ(ReadFile(view.copy), "changed while not watched");
    Listener().CheckObservedFiles();
    EXPECT_EQ(ReadFile(view.copy), "changed while not watched");
    EXPECT_TRUE(Listener().HasObservedFiles());
    ASSERT_EQ(Rows().size(), 1u);
    SaveInPlace(view.copy, "the editor's next save");
    Listener().CheckObservedFiles();
    EXPECT_EQ(Decrypted(view.encrypted), "the editor's next save");
}

// A copy expires one day after its record's time (its making or its last write-back): the copy
// goes, its folder (empty, private) and record stay the kept days more, then they go too.
TEST_F(TempDirListenerTest, RecordsExpireOneDayAfterTheirTime) {
    const ViewCopy view = MakeViewCopy("old.txt", "content");
    ::chmod(cache_of(view).c_str(), 0700);
    Observe(view);
    const std::time_t recorded = MtimeOf(view.copy);
    const std::time_t kept = std::time_t{TempDirListener::kFolderKeptDays} * 86400;

    for (const std::time_t age : {std::time_t{86400 - 60}, std::time_t{86400}}) {
        SCOPED_TRACE(age);
        fixedNow = recorded + age;
        Listener().CheckObservedFiles();
        EXPECT_TRUE(fs::exists(view.copy));
        EXPECT_TRUE(Listener().HasObservedFiles());
        EXPECT_EQ(Rows().size(), 1u);
    }

    for (const std::time_t age : {std::time_t{86401}, 86400 + kept}) {
        SCOPED_TRACE(age);
        fixedNow = recorded + age;
        Listener().CheckObservedFiles();
        EXPECT_FALSE(fs::exists(view.copy));
        struct stat folder {};
        ASSERT_EQ(::stat(cache_of(view).c_str(), &folder), 0) << "the folder of the expired copy went";
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::is_empty(cache_of(view)));
        EXPECT_TRUE(Listener().HasObservedFiles());
        EXPECT_EQ(Rows().size(), 1u);
    }

    fixedNow = recorded + 86401 + kept;
    Listener().CheckObservedFiles();
    EXPECT_FALSE(fs::exists(cache_of(view)));
    EXPECT_FALSE(Listener().HasObservedFiles());
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Decrypted(view.encrypted), "content");

    // Without its folder (an earlier version removed it) no editor can save there: the record
    // goes as it expires.
    const ViewCopy gone = MakeViewCopy("gone.txt", "content");
    Observe(gone);
    const std::time_t goneRecorded = MtimeOf(gone.copy);
    fs::remove_all(cache_of(gone));
    fixedNow = goneRecorded + 86401;
    Listener().CheckObservedFiles();
    EXPECT_FALSE(Listener().HasObservedFiles());
    EXPECT_TRUE(Rows().empty());
    fixedNow = 0;
}

// A save at the place of an expired copy (an editor that still shows it saves again) is written
// back with every check of a write-back, by the watcher or by the next run's scan; one that may
// not be written is told with where it is. Either way the new file stays.
TEST_F(TempDirListenerTest, ASaveAfterTheCopyExpiredIsWrittenBackOrTold) {
    struct Case {
        const char* what;
        bool watched;       // the listener runs when the save comes
        bool changedSince;  // the encrypted file was changed by another program meanwhile
    };
    const std::vector<Case> cases = {
        {"saved while the program runs", true, false},
        {"saved while the program is not running", false, false},
        {"the encrypted file changed meanwhile", true, true},
    };
    FailureLog log;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ViewCopy view = MakeViewCopy("late" + std::to_string(++n) + ".txt", "as opened");
        Listener().AddObservedFile(view.name, view.hash, view.encrypted, view.copy, key_->guid, 1,
                                   IdentityOf(view.encrypted));
        fixedNow = MtimeOf(view.copy) + 2 * 86400;
        Listener().CheckObservedFiles();
        ASSERT_FALSE(fs::exists(view.copy)) << "the copy did not expire";
        ASSERT_TRUE(fs::is_directory(cache_of(view))) << "the folder of the expired copy went";
        if (c.changedSince) {
            const std::string other = work + "/other" + std::to_string(n);
            WriteFile(other, "changed by another program");
            engine_->EncryptWithKey(other, view.encrypted, *key_, 1);
        }
        const std::string before = ReadFile(view.encrypted);
        if (!c.watched) listener.reset();
        Listener().SetFailureReporter(log.Reporter());
        fixedNow = 0;
        if (c.watched) Listener().Start();
        // As gedit saves: a new file written beside, then renamed to the copy's name.
        WriteFile(view.copy + ".goutputstream", "saved after the copy expired");
        fs::rename(view.copy + ".goutputstream", view.copy);
        if (!c.watched) Listener().Start();
        if (c.changedSince) {
            ASSERT_TRUE(WaitUntil([&] { return !log.Of(view.encrypted).empty(); })) << "nothing was told";
            const WriteBackFailure told = log.Of(view.encrypted)[0];
            // A new file under the copy's key took the place: told as written anew.
            EXPECT_TRUE(told.reason == WriteBackFailure::Reason::ChangedSince ||
                        told.reason == WriteBackFailure::Reason::NotTheOpenedFile ||
                        told.reason == WriteBackFailure::Reason::WrittenAnew)
                << static_cast<int>(told.reason);
            EXPECT_EQ(told.copyPath, view.copy);
            EXPECT_EQ(ReadFile(view.encrypted), before);
        } else {
            EXPECT_TRUE(WaitUntil([&] { return Decrypted(view.encrypted) == "saved after the copy expired"; }))
                << Decrypted(view.encrypted);
        }
        EXPECT_EQ(ReadFile(view.copy), "saved after the copy expired");
        Listener().Stop();
        listener.reset();
    }
}

TEST_F(TempDirListenerTest, WithoutItsOwnKeyAChangedCopyIsNeverWrittenBackNorRemoved) {
    // The encrypted file of the second case stands under another key, while its record names
    // the key the copy was opened with.
    const Key other = StoreOtherKey(1);

    struct Case {
        const char* what;
        std::string recordGuid;
        const Key* encryptedWith;
    };
    const std::vector<Case> cases = {
        {"the copy's key is no longer stored", kMissingGuid, key_.get()},
        {"the encrypted file now stands under another key", key_->guid, &other},
    };
    FailureLog log;
    Listener().SetFailureReporter(log.Reporter());
    Listener().Start();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ViewCopy view = MakeViewCopy("keyless" + std::to_string(++n) + ".txt", "secret text", c.encryptedWith);
        Observe(view, c.recordGuid);
        const std::string before = ReadFile(view.encrypted);
        SaveInPlace(view.copy, "unsaved edit");
        // The watcher tries and gives up, and tells it, before any scan runs.
        const WriteBackFailure::Reason expected = c.recordGuid == kMissingGuid
                                                      ? WriteBackFailure::Reason::KeyMissing
                                                      : WriteBackFailure::Reason::NotTheOpenedFile;
        const auto timesTold = [&] {
            std::lock_guard<std::mutex> lock(log.mutex);
            return std::count_if(log.failures.begin(), log.failures.end(), [&](const WriteBackFailure& f) {
                return f.encryptedPath == view.encrypted && f.copyPath == view.copy && f.reason == expected;
            });
        };
        EXPECT_TRUE(WaitUntil([&] { return timesTold() > 0; })) << "the watcher did not tell the failed write-back";
        const auto toldByTheWatcher = timesTold();
        offset = 3 * 86400;
        Listener().CheckObservedFiles();
        offset = 0;
        EXPECT_GT(timesTold(), toldByTheWatcher) << "the scan's failed try was not told";
        EXPECT_EQ(ReadFile(view.encrypted), before);
        EXPECT_EQ(ReadFile(view.copy), "unsaved edit");
        EXPECT_TRUE(Listener().HasObservedFiles());
        bool recorded = false;
        for (const ObservedFile& row : Rows()) recorded = recorded || (row.name == view.name && row.hash == view.hash);
        EXPECT_TRUE(recorded);
    }
    Listener().Stop();
    config_->DeleteKey(other.guid);
}

TEST_F(TempDirListenerTest, AWriteBackGoesOnlyIntoTheEncryptedFileTheCopyCameFrom) {
    const Key other = StoreOtherKey(2);
    using Reason = WriteBackFailure::Reason;
    struct Case {
        const char* what;
        std::function<void(const ViewCopy&)> takePlace;  // what happens to the encrypted file
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a plain file took its place",
         [this](const ViewCopy& v) {
             WriteFile(work + "/other.txt", "someone else's text");
             fs::rename(work + "/other.txt", v.encrypted);
         },
         true},
        {"a folder took its place",
         [](const ViewCopy& v) {
             fs::remove(v.encrypted);
             fs::create_directory(v.encrypted);
         },
         true},
        {"an encrypted file under another key took its place",
         [&](const ViewCopy& v) {
             WriteFile(work + "/other.txt", "under another key");
             engine_->EncryptWithKey(work + "/other.txt", v.encrypted, other, 1);
         },
         true},
        {"it was deleted", [](const ViewCopy& v) { fs::remove(v.encrypted); }, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailureLog log;
        listener.reset();
        Listener().SetFailureReporter(log.Reporter());
        const ViewCopy view = MakeViewCopy("place" + std::to_string(++n) + ".txt", "opened text");
        Observe(view);
        c.takePlace(view);
        const bool wasFolder = fs::is_directory(view.encrypted);
        const std::string standing = wasFolder ? std::string() : ReadFile(view.encrypted);
        SaveInPlace(view.copy, "the user's edit");
        Listener().CheckObservedFiles();
        if (c.refused) {
            EXPECT_EQ(fs::is_directory(view.encrypted), wasFolder);
            if (!wasFolder) {
                EXPECT_EQ(ReadFile(view.encrypted), standing) << "the file in its place was replaced";
            }
            EXPECT_EQ(ReadFile(view.copy), "the user's edit") << "the copy must stay for the next try";
            EXPECT_TRUE(Listener().HasObservedFiles());
            const std::vector<WriteBackFailure> mine = log.Of(view.encrypted);
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_EQ(mine[0].reason, Reason::NotTheOpenedFile);
            EXPECT_EQ(mine[0].copyPath, view.copy);
        } else {
            EXPECT_EQ(Decrypted(view.encrypted), "the user's edit") << "a deleted file is made anew from the copy";
            const std::vector<WriteBackFailure> mine = log.Of(view.encrypted);
            ASSERT_EQ(mine.size(), 1u) << "the new file was not told";
            EXPECT_EQ(mine[0].reason, Reason::MadeAnew);
        }
    }
    listener.reset();
    config_->DeleteKey(other.guid);
}

// The record knows the file the copy was decrypted from: the write-back replaces that file, in
// the state it was in, and nothing else, whatever the path leads to by then.
TEST_F(TempDirListenerTest, AWriteBackReplacesOnlyTheFileTheCopyWasMadeFromAsItWas) {
    using Reason = WriteBackFailure::Reason;
    struct Case {
        const char* what;
        // Changes what stands at the encrypted file's path; returns the file it leads to now
        // that must stay as it is ("" for none).
        std::function<std::string(const ViewCopy&)> meddle;
        Reason told;
        bool restart;  // the program ends before the save; the next run loads the record
    };
    // A link to another encrypted file under the same key, put in the file's place in one rename.
    const auto swapInALink = [this](const ViewCopy& v) {
        const ViewCopy other = MakeViewCopy("private-of-" + v.name, "private text");
        fs::create_symlink(other.encrypted, v.encrypted + ".swap");
        fs::rename(v.encrypted + ".swap", v.encrypted);
        return other.encrypted;
    };
    const std::vector<Case> cases = {
        {"a link to another encrypted file under the same key swapped in", swapInALink,
         Reason::NotTheOpenedFile, false},
        {"the same, found by the next run", swapInALink, Reason::NotTheOpenedFile, true},
        {"another encrypted file under the same key moved into its place (a restored backup)",
         [this](const ViewCopy& v) {
             const ViewCopy backup = MakeViewCopy("backup.txt", "the backup's text");
             // A restored backup keeps the time it was written, before the copy was made.
             fs::last_write_time(backup.encrypted, fs::last_write_time(backup.encrypted) - 1h);
             fs::rename(backup.encrypted, v.encrypted);
             return v.encrypted;
         },
         Reason::NotTheOpenedFile, false},
        {"a file written anew under the same key after the copy, the record not told (as an earlier "
         "version writes a copy back)",
         [this](const ViewCopy& v) {
             const ViewCopy anew = MakeViewCopy("anew.txt", "the first save");
             fs::rename(anew.encrypted, v.encrypted);
             return v.encrypted;
         },
         Reason::WrittenAnew, true},
        {"the same, while another copy's record names a file now gone that had the new file's number (a "
         "file system gives a freed inode number to its next new file)",
         [this](const ViewCopy& v) {
             const ViewCopy anew = MakeViewCopy("anew.txt", "the first save");
             fs::rename(anew.encrypted, v.encrypted);
             FileIdentity gone = IdentityOf(v.encrypted);
             gone.size += 512;
             gone.content = std::string(64, 'e');
             gone.modified -= 3600LL * 1000000000;
             gone.changed -= 3600LL * 1000000000;
             Listener().AddObservedFile(anew.name, anew.hash, work + "/gone.qelvox", anew.copy, key_->guid, 1, gone);
             return v.encrypted;
         },
         Reason::WrittenAnew, true},
        {"the file changed in place after the copy was made",
         [this](const ViewCopy& v) {
             const ViewCopy newer = MakeViewCopy("newer.txt", "changes that reached the file later");
             WaitForClockPast(v.encrypted);
             SaveInPlace(v.encrypted, ReadFile(newer.encrypted));
             return v.encrypted;
         },
         Reason::ChangedSince, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailureLog log;
        const ViewCopy view = ObserveWithIdentity("identity" + std::to_string(++n) + ".txt", log);
        const std::string standing = c.meddle(view);
        const std::string before = ReadFile(standing);
        if (c.restart) {
            listener.reset();
            Listener().SetFailureReporter(log.Reporter());
        }
        SaveInPlace(view.copy, "the user's edit");
        Listener().CheckObservedFiles();
        EXPECT_EQ(ReadFile(standing), before) << "the file at the path was replaced";
        EXPECT_EQ(ReadFile(view.copy), "the user's edit");
        EXPECT_TRUE(Listener().HasObservedFiles());
        const std::vector<WriteBackFailure> mine = log.Of(view.encrypted);
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].reason, c.told);
        EXPECT_EQ(mine[0].copyPath, view.copy);
        if (c.told == Reason::NotTheOpenedFile) {
            EXPECT_EQ(mine[0].foundPath, fs::canonical(standing).string());
        }
    }
    listener.reset();
}

// A file that another program moves onto the encrypted file while the changes are written, at
// the very step that replaces it, stays: the write-back is told as a change since the copy was
// made, and the copy keeps the edit. The fault library (tests/cli/fault_shim.c) moves the file
// in; the test runs as ui_write_back_exchange, which loads it.
TEST_F(TempDirListenerTest, AFileMovedInWhileTheChangesAreWrittenStays) {
    if (::dlsym(RTLD_DEFAULT, "ob_fault_shim_loaded") == nullptr) {
        if (std::getenv("OB_EXPECT_FAULT_SHIM") != nullptr) FAIL() << "the fault library is not loaded";
        GTEST_SKIP() << "runs as ui_write_back_exchange, with the fault library";
    }
    FailureLog log;
    const ViewCopy view = ObserveWithIdentity("moved-in.txt", log);
    const std::string other = work + "/saved-by-another-program";
    WriteFile(other, "another program's file");
    SaveInPlace(view.copy, "the user's edit");
    ::setenv("OB_PLANT_FROM", other.c_str(), 1);
    ::setenv("OB_PLANT_TO", view.encrypted.c_str(), 1);
    Listener().CheckObservedFiles();
    const bool planted = std::getenv("OB_PLANT_FROM") == nullptr;
    ::unsetenv("OB_PLANT_FROM");
    ::unsetenv("OB_PLANT_TO");
    ASSERT_TRUE(planted) << "the other file was never moved in";
    EXPECT_EQ(ReadFile(view.encrypted), "another program's file");
    EXPECT_EQ(ReadFile(view.copy), "the user's edit");
    const std::vector<WriteBackFailure> mine = log.Of(view.encrypted);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].reason, WriteBackFailure::Reason::ChangedSince);
    for (const auto& entry : fs::directory_iterator(fs::path(view.encrypted).parent_path())) {
        EXPECT_NE(entry.path().filename().string().rfind(".ombrelune-", 0), 0u) << entry.path();
    }
    listener.reset();
}

// Another program writes into the encrypted file in place (the same file) while the changes of a
// copy are written into a new file beside it, after the write-back checked the file: the check in
// the step that replaces it finds the new content, so the file keeps what that program wrote, the
// write-back is told as a change since the copy was made, and the copy keeps the edit. A write
// whose modification time is then put back is found by its change time.
TEST_F(TempDirListenerTest, AFileWrittenIntoWhileTheChangesAreWrittenStays) {
    const std::string text = "another program's bytes";
    for (const bool timesPutBack : {false, true}) {
        SCOPED_TRACE(timesPutBack ? "modification time put back" : "same size");
        FailureLog log;
        const ViewCopy view = ObserveWithIdentity(std::string("written-into") + (timesPutBack ? "2" : "1") + ".txt", log);
        SaveInPlace(view.copy, "the user's edit");
        std::string written;
        SetCopyBeingReadHook([&](const std::string& copy) {
            if (copy != view.copy || !written.empty()) return;
            struct stat before {};
            ASSERT_EQ(::stat(view.encrypted.c_str(), &before), 0);
            // Until the clock gives a change a later change time, wherever that clock is coarse.
            const std::string scratch = work + "/clock";
            ASSERT_TRUE(WaitUntil([&] {
                WriteFile(scratch, "tick");
                struct stat now {};
                return ::stat(scratch.c_str(), &now) == 0 &&
                       (now.st_ctim.tv_sec != before.st_ctim.tv_sec ? now.st_ctim.tv_sec > before.st_ctim.tv_sec
                                                                     : now.st_ctim.tv_nsec > before.st_ctim.tv_nsec);
            }));
            fs::remove(scratch);
            const int fd = ::open(view.encrypted.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
            if (timesPutBack) {
                const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
                ASSERT_EQ(::futimens(fd, times), 0);
            }
            ASSERT_EQ(::close(fd), 0);
            written = ReadFile(view.encrypted);
        });
        Listener().CheckObservedFiles();
        SetCopyBeingReadHook(nullptr);
        ASSERT_FALSE(written.empty()) << "the other program never wrote";
        EXPECT_TRUE(ReadFile(view.encrypted) == written) << "what the other program wrote is gone";
        EXPECT_EQ(ReadFile(view.copy), "the user's edit");
        const std::vector<WriteBackFailure> mine = log.Of(view.encrypted);
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].reason, WriteBackFailure::Reason::ChangedSince) << "error " << mine[0].error;
        for (const auto& entry : fs::directory_iterator(fs::path(view.encrypted).parent_path())) {
            EXPECT_NE(entry.path().filename().string().rfind(".ombrelune-", 0), 0u) << entry.path();
        }
    }
}

// A system call that fails at one step after the encrypted file took the changes (giving another
// program's file its name back, removing the replaced file, giving the new file its access,
// syncing its folder): the write-back is told for what it left, with the file beside the encrypted
// file and what it holds, and the encrypted file holds the user's edit. The fault library makes
// the call fail; the test runs as ui_write_back_exchange, which loads it.
TEST_F(TempDirListenerTest, EveryStateAfterTheExchangeIsToldForWhatItIs) {
    if (::dlsym(RTLD_DEFAULT, "ob_fault_shim_loaded") == nullptr) {
        if (std::getenv("OB_EXPECT_FAULT_SHIM") != nullptr) FAIL() << "the fault library is not loaded";
        GTEST_SKIP() << "runs as ui_write_back_exchange, with the fault library";
    }
    using Left = WriteOutcome::Left;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> faults;
        bool plant;
        Left left;
        bool accessNotGiven;
        bool unsynced;
    };
    const std::vector<Case> cases = {
        {"the undo fails", {{"OB_FAULT_EXCHANGE", "5"}, {"OB_FAULT_EXCHANGE_AT", "2"}}, true, Left::OtherFile, false,
         false},
        {"the replaced file cannot be removed", {{"OB_FAULT_UNLINKAT", "5"}}, false, Left::ReplacedFile, false, false},
        {"the access cannot be given", {{"OB_FAULT_FCHMOD", "5"}}, false, Left::Nothing, true, false},
        {"the folder cannot be synced", {{"OB_FAULT_FSYNC_FOLDER", "5"}}, false, Left::Nothing, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailureLog log;
        const ViewCopy view = ObserveWithIdentity("state" + std::to_string(++n) + ".txt", log);
        const std::string old = ReadFile(view.encrypted);
        const std::string other = work + "/saved-by-another-program";
        WriteFile(other, "another program's file");
        SaveInPlace(view.copy, "the user's edit");
        if (c.plant) {
            ::setenv("OB_PLANT_FROM", other.c_str(), 1);
            ::setenv("OB_PLANT_TO", view.encrypted.c_str(), 1);
        }
        for (const auto& [name, value] : c.faults) ::setenv(name, value, 1);
        Listener().CheckObservedFiles();
        for (const char* name : {"OB_PLANT_FROM", "OB_PLANT_TO", "OB_FAULT_EXCHANGE", "OB_FAULT_EXCHANGE_AT",
                                 "OB_FAULT_UNLINKAT", "OB_FAULT_FCHMOD", "OB_FAULT_FSYNC_FOLDER"}) {
            ::unsetenv(name);
        }
        const std::vector<WriteBackFailure> mine = log.Of(view.encrypted);
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].reason, WriteBackFailure::Reason::WrittenNotClean);
        EXPECT_EQ(mine[0].error, c.plant ? EEXIST : EIO);
        EXPECT_EQ(mine[0].left, c.left);
        EXPECT_EQ(mine[0].accessNotGiven, c.accessNotGiven);
        EXPECT_EQ(mine[0].unsynced, c.unsynced);
        EXPECT_EQ(Decrypted(view.encrypted), "the user's edit") << "the encrypted file does not hold the changes";
        EXPECT_EQ(ReadFile(view.copy), "the user's edit");
        if (c.left == Left::Nothing) {
            EXPECT_TRUE(mine[0].leftPath.empty());
        } else {
            ASSERT_EQ(fs::path(mine[0].leftPath).parent_path(), fs::path(view.encrypted).parent_path());
            EXPECT_EQ(ReadFile(mine[0].leftPath), c.plant ? "another program's file" : old);
            fs::remove(mine[0].leftPath);
        }
        if (c.accessNotGiven) {
            struct stat st {};
            ASSERT_EQ(::stat(view.encrypted.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file should be readable by its owner alone";
            EXPECT_NE(mine[0].finalMode, 0u);
        }
        for (const auto& entry : fs::directory_iterator(fs::path(view.encrypted).parent_path())) {
            EXPECT_NE(entry.path().filename().string().rfind(".ombrelune-", 0), 0u) << entry.path();
        }
        fs::remove(other);
    }
    listener.reset();
}

// Runs argv (a program on the PATH) and waits for it; its exit status, -1 when it did not run.
int RunProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Only what the encrypted file holds decides whether it changed since the copy was made: a change
// of its status alone never blocks the write-back, new content always does, also with its size
// and times put back.
TEST_F(TempDirListenerTest, OnlyAChangeOfContentBlocksAWriteBack) {
    using Reason = WriteBackFailure::Reason;
    struct Case {
        const char* what;
        std::function<void(const ViewCopy&)> change;
        bool blocks;
        Reason told;  // when it blocks
    };
    const auto timesOf = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return std::vector<timespec>{st.st_atim, st.st_mtim};
    };
    const std::vector<Case> cases = {
        {"chmod", [](const ViewCopy& v) { ASSERT_EQ(::chmod(v.encrypted.c_str(), 0640), 0); }, false, Reason::KeyMissing},
        {"chown to its own owner and group",
         [](const ViewCopy& v) { ASSERT_EQ(::chown(v.encrypted.c_str(), ::getuid(), ::getgid()), 0); }, false,
         Reason::KeyMissing},
        {"setfacl",
         [](const ViewCopy& v) {
             // setfacl comes with the package acl, which the test dependencies install.
             ASSERT_EQ(RunProgram({"setfacl", "-m", "u:65534:r", v.encrypted}), 0) << "setfacl failed or is missing";
         },
         false, Reason::KeyMissing},
        {"setfattr",
         [](const ViewCopy& v) { ASSERT_EQ(::setxattr(v.encrypted.c_str(), "user.note", "x", 1, 0), 0); }, false,
         Reason::KeyMissing},
        {"touch", [](const ViewCopy& v) { ASSERT_EQ(::utimensat(AT_FDCWD, v.encrypted.c_str(), nullptr, 0), 0); },
         false, Reason::KeyMissing},
        {"touch -a",
         [](const ViewCopy& v) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
             ASSERT_EQ(::utimensat(AT_FDCWD, v.encrypted.c_str(), times, 0), 0);
         },
         false, Reason::KeyMissing},
        {"a hard link added and removed",
         [](const ViewCopy& v) {
             ASSERT_EQ(::link(v.encrypted.c_str(), (v.encrypted + ".second").c_str()), 0);
             ASSERT_EQ(::unlink((v.encrypted + ".second").c_str()), 0);
         },
         false, Reason::KeyMissing},
        {"content replaced in place with its size and times put back",
         [this, &timesOf](const ViewCopy& v) {
             const ViewCopy other = MakeViewCopy(v.name, "as opened");  // same length, another key wrap
             const std::vector<timespec> times = timesOf(v.encrypted);
             const std::string content = ReadFile(other.encrypted);
             ASSERT_EQ(content.size(), ReadFile(v.encrypted).size());
             SaveInPlace(v.encrypted, content);
             const timespec restore[2] = {times[0], times[1]};
             ASSERT_EQ(::utimensat(AT_FDCWD, v.encrypted.c_str(), restore, 0), 0);
         },
         true, Reason::ChangedSince},
        {"another file renamed over it",
         [this](const ViewCopy& v) {
             const ViewCopy other = MakeViewCopy(v.name, "as opened");
             // Written before the copy was made, as a restored backup is: not a file written anew.
             fs::last_write_time(other.encrypted, fs::last_write_time(other.encrypted) - 1h);
             fs::rename(other.encrypted, v.encrypted);
         },
         true, Reason::NotTheOpenedFile},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailureLog log;
        const ViewCopy view = ObserveWithIdentity("state" + std::to_string(++n) + ".txt", log);
        WaitForClockPast(view.encrypted);
        c.change(view);
        if (HasFatalFailure()) return;
        const std::string before = ReadFile(view.encrypted);
        // Also when the next run finds the record in the database.
        listener.reset();
        Listener().SetFailureReporter(log.Reporter());
        SaveInPlace(view.copy, "the user's edit");
        Listener().CheckObservedFiles();
        const std::vector<WriteBackFailure> mine = log.Of(view.encrypted);
        if (c.blocks) {
            EXPECT_EQ(ReadFile(view.encrypted), before);
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_EQ(mine[0].reason, c.told);
        } else {
            EXPECT_TRUE(mine.empty()) << "told: " << (mine.empty() ? 0 : static_cast<int>(mine[0].reason));
            EXPECT_EQ(Decrypted(view.encrypted), "the user's edit");
        }
    }
    listener.reset();
}

// A client-format file carries no integrity hash: a change in its middle, with its size and
// times put back, still blocks the write-back, and a change of its status alone still does not.
TEST_F(TempDirListenerTest, AClientFormatFileChangedInItsMiddleBlocksAWriteBack) {
    const std::string content(64 * 1024, 'c');  // sectors well past the first and the last 4 KiB
    for (const bool contentChanged : {false, true}) {
        SCOPED_TRACE(contentChanged ? "a sector in the middle changed" : "chmod");
        FailureLog log;
        listener.reset();
        Listener().SetFailureReporter(log.Reporter());
        const ViewCopy view = MakeViewCopy("client" + std::to_string(contentChanged) + ".txt", content, nullptr, 0);
        Listener().AddObservedFile(view.name, view.hash, view.encrypted, view.copy, key_->guid, 0,
                                   IdentityOf(view.encrypted));
        WaitForClockPast(view.encrypted);
        ExpectOnlyNewContentBlocksTheWriteBack(view, contentChanged, log);
    }
    listener.reset();
}

// A client-format file carries no integrity hash: only a digest of every byte tells its content,
// which takes seconds for a large file. It is read whole only when its status changed since it
// was recorded (and once for the file each write-back makes), and never while the listener's
// lock is held, so that the other copies are served meanwhile.
TEST_F(TempDirListenerTest, AClientFormatFileIsReadWholeOnlyWhenNeededAndNeverUnderTheLock) {
    struct Case {
        const char* what;
        std::function<void(const ViewCopy&)> change;  // of the encrypted file, before the save
        int savedDigests;  // at most, for the save
    };
    const std::vector<Case> cases = {
        {"nothing else changed", [](const ViewCopy&) {}, 1},
        {"its status changed (chmod)", [](const ViewCopy& v) { ASSERT_EQ(::chmod(v.encrypted.c_str(), 0640), 0); },
         2},
    };
    std::atomic<int> digests{0};
    std::atomic<int> underLock{0};
    std::atomic<int> probing{0};
    struct HookReset {
        ~HookReset() { SetWholeFileDigestHook(nullptr); }
    } hookReset;
    SetWholeFileDigestHook([&] {
        ++digests;
        // Another thread takes the listener's lock while the file is read, or cannot.
        ++probing;
        auto taken = std::make_shared<std::promise<void>>();
        std::future<void> done = taken->get_future();
        TempDirListener* probed = listener.get();
        std::thread([probed, taken, &probing] {
            if (probed != nullptr) probed->HasObservedFiles();
            taken->set_value();
            --probing;
        }).detach();
        if (done.wait_for(60s) != std::future_status::ready) ++underLock;
    });
    const std::string content(256 * 1024, 'c');
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listener.reset();
        Listener();
        const ViewCopy view = MakeViewCopy("whole" + std::to_string(++n) + ".txt", content, nullptr, 0);
        // A view: the file's identity, then its record, whose digest is read in the background.
        digests = 0;
        Listener().AddObservedFile(view.name, view.hash, view.encrypted, view.copy, key_->guid, 0,
                                   IdentityOf(view.encrypted, WholeFileDigest::Defer));
        Listener().WaitForDigests();
        EXPECT_LE(digests.load(), 1) << "view";
        WaitForClockPast(view.encrypted);
        c.change(view);
        // A save, found by a scan; and the next save.
        for (const char* edit : {"the user's edit", "the next edit"}) {
            SCOPED_TRACE(edit);
            digests = 0;
            SaveInPlace(view.copy, edit);
            Listener().CheckObservedFiles();
            Listener().WaitForDigests();
            EXPECT_EQ(Decrypted(view.encrypted), edit);
            EXPECT_LE(digests.load(), std::string(edit) == "the next edit" ? 1 : c.savedDigests);
        }
        EXPECT_EQ(underLock.load(), 0) << "a whole file was read under the listener's lock";
        ASSERT_TRUE(WaitUntil([&] { return probing.load() == 0; }));
    }
    listener.reset();
}

// The bytes this process has read through read calls so far (rchar of /proc/self/io): every
// thread's reads, of the page cache as of the disk.
long long BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string field;
    long long value = -1;
    while (io >> field >> value) {
        if (field == "rchar:") return value;
    }
    return -1;
}

// A save of a client-format copy is read once: the encrypted file its write-back makes is
// digested as it is written, not read again; and that digest is the one the file on disk gives.
TEST_F(TempDirListenerTest, ASaveOfAClientFormatCopyReadsTheCopyOnceAndNothingElse) {
    std::atomic<int> digests{0};
    struct HookReset {
        ~HookReset() { SetWholeFileDigestHook(nullptr); }
    } hookReset;
    SetWholeFileDigestHook([&] { ++digests; });
    const std::size_t size = 24u << 20;
    std::string edit(size, 'e');
    for (std::size_t i = 0; i < size; i += 4093) edit[i] = static_cast<char>('a' + i % 26);
    edit += "and an odd end";  // a last sector that is not full: its header is completed last
    listener.reset();
    Listener();
    const ViewCopy view = MakeViewCopy("once.txt", "as viewed", nullptr, 0);
    Listener().AddObservedFile(view.name, view.hash, view.encrypted, view.copy, key_->guid, 0,
                               IdentityOf(view.encrypted));
    Listener().WaitForDigests();
    WaitForClockPast(view.copy);
    SaveInPlace(view.copy, edit);
    digests = 0;
    const long long before = BytesReadSoFar();
    ASSERT_GE(before, 0);
    Listener().CheckObservedFiles();
    Listener().WaitForDigests();
    const long long read = BytesReadSoFar() - before;
    EXPECT_EQ(digests.load(), 0) << "the written file was read whole again";
    EXPECT_GE(read, static_cast<long long>(edit.size()));
    EXPECT_LT(read, static_cast<long long>(edit.size()) * 5 / 4) << "read " << read << " bytes for a save of "
                                                                   << edit.size();
    // What the record holds is what the file on disk holds.
    std::vector<ObservedFile> rows;
    ASSERT_TRUE(config_->ListObservedFiles(rows));
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const ObservedFile& f) { return f.name == view.name; });
    ASSERT_NE(row, rows.end());
    const FileIdentity onDisk = IdentityOf(view.encrypted);
    EXPECT_TRUE(row->source.SameFile(onDisk));
    EXPECT_FALSE(row->source.content.empty());
    EXPECT_EQ(row->source.content, onDisk.content);
    EXPECT_TRUE(Decrypted(view.encrypted) == edit);
    listener.reset();
}

// A record of an earlier version holds the digest of every byte of a client-format file in file
// order, unmarked: after a change of the file's status alone it still tells unchanged content (the
// save is written back), and after a change of a byte it still tells new content (refused).
TEST_F(TempDirListenerTest, ADigestAnEarlierVersionRecordedInFileOrderIsComparedInThatOrder) {
    const std::string content(64 * 1024, 'o');
    for (const bool contentChanged : {false, true}) {
        SCOPED_TRACE(contentChanged ? "a byte in the middle changed" : "chmod");
        FailureLog log;
        listener.reset();
        Listener().SetFailureReporter(log.Reporter());
        const ViewCopy view = MakeViewCopy("earlier" + std::to_string(contentChanged) + ".txt", content, nullptr, 0);
        FileIdentity recorded = IdentityOf(view.encrypted);
        const std::string bytes = ReadFile(view.encrypted);
        std::uint8_t digest[32];
        ASSERT_EQ(ob_digest_compute(OB_DIGEST_SHA256, bytes.data(), bytes.size(), digest), 0);
        recorded.content.clear();
        for (const std::uint8_t byte : digest) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", byte);
            recorded.content += pair;
        }
        Listener().AddObservedFile(view.name, view.hash, view.encrypted, view.copy, key_->guid, 0, recorded);
        WaitForClockPast(view.encrypted);
        ExpectOnlyNewContentBlocksTheWriteBack(view, contentChanged, log);
    }
    listener.reset();
}

// A viewed file whose name is as long as a name may be, renamed away while its copy is open: the
// copy's save makes it anew under its name, through a temporary name that fits, and leaves no
// temporary file behind.
TEST_F(TempDirListenerTest, AFileWithTheLongestNamesIsMadeAnew) {
    for (const std::size_t length : {241u, 242u, 248u}) {  // the encrypted file's name: 248 to 255 bytes
        SCOPED_TRACE(length);
        FailureLog log;
        const ViewCopy view = ObserveWithIdentity(std::string(length, 'l'), log);
        const std::string folder = fs::path(view.encrypted).parent_path().string();
        fs::rename(view.encrypted, folder + "/renamed.qelvox");
        SaveInPlace(view.copy, "the user's edit");
        // A write-back that never ends would hang the whole run: end it with a clear failure.
        std::atomic<bool> finished{false};
        std::thread watchdog([&finished] {
            for (int i = 0; i < 600 && !finished.load(); ++i) std::this_thread::sleep_for(100ms);
            if (!finished.load()) {
                std::fprintf(stderr, "The write-back of a file with a long name did not end within 60 s\n");
                std::_Exit(1);
            }
        });
        Listener().CheckObservedFiles();
        finished = true;
        watchdog.join();
        EXPECT_EQ(Decrypted(view.encrypted), "the user's edit");
        ASSERT_EQ(log.failures.size(), 1u);
        EXPECT_EQ(log.failures[0].reason, WriteBackFailure::Reason::MadeAnew);
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"renamed.qelvox", view.name + ".qelvox"}));
    }
    listener.reset();
}

TEST_F(TempDirListenerTest, EveryWriteBackFollowsTheFileItWroteAndARenamedFileIsMadeAnew) {
    FailureLog log;
    Listener().SetFailureReporter(log.Reporter());
    const ViewCopy view = MakeViewCopy("renamed.txt", "as opened");
    Listener().AddObservedFile(view.name, view.hash, view.encrypted, view.copy, key_->guid, 1,
                               IdentityOf(view.encrypted));
    // Each write-back replaces the file by a new one, which the next write-back replaces again.
    for (const char* text : {"save 1", "save 2"}) {
        SaveInPlace(view.copy, text);
        Listener().CheckObservedFiles();
        EXPECT_EQ(Decrypted(view.encrypted), text);
        EXPECT_TRUE(log.failures.empty());
        // The scan removed the written copy; the editor saves it again.
        fs::create_directories(fs::path(view.copy).parent_path());
        WriteFile(view.copy, text);
    }
    // So does the next run, which knows the last file written from the database.
    listener.reset();
    Listener().SetFailureReporter(log.Reporter());
    SaveInPlace(view.copy, "save 3");
    Listener().CheckObservedFiles();
    EXPECT_EQ(Decrypted(view.encrypted), "save 3");
    EXPECT_TRUE(log.failures.empty());

    // Renamed while the copy is open: a new file at the path gets the edit, the renamed one keeps
    // what it held, and the user is told.
    fs::create_directories(fs::path(view.copy).parent_path());
    WriteFile(view.copy, "save 3");
    const std::string renamed = view.encrypted + ".renamed";
    fs::rename(view.encrypted, renamed);
    SaveInPlace(view.copy, "after the rename");
    Listener().CheckObservedFiles();
    EXPECT_EQ(Decrypted(view.encrypted), "after the rename");
    EXPECT_EQ(Decrypted(renamed), "save 3");
    ASSERT_EQ(log.failures.size(), 1u);
    EXPECT_EQ(log.failures[0].reason, WriteBackFailure::Reason::MadeAnew);
    EXPECT_EQ(log.failures[0].encryptedPath, view.encrypted);
}

TEST_F(TempDirListenerTest, TwoCopiesOfOneFileNeverUndoEachOthersChanges) {
    // Two records of one encrypted file (two routes to it in an earlier version, which named the
    // folder after the path as given): a save of the second, older copy never undoes the first's.
    FailureLog log;
    Listener().SetFailureReporter(log.Reporter());
    const ViewCopy first = MakeViewCopy("route.txt", "as opened");
    const ViewCopy second = MakeViewCopy("route.txt", "as opened");
    const FileIdentity opened = IdentityOf(first.encrypted);
    Listener().AddObservedFile(first.name, first.hash, first.encrypted, first.copy, key_->guid, 1, opened);
    Listener().AddObservedFile(second.name, second.hash, first.encrypted, second.copy, key_->guid, 1, opened);
    SaveInPlace(first.copy, "edit A");
    Listener().CheckObservedFiles();
    ASSERT_EQ(Decrypted(first.encrypted), "edit A");
    SaveInPlace(second.copy, "older text, edited");
    Listener().CheckObservedFiles();
    EXPECT_EQ(Decrypted(first.encrypted), "edit A") << "edit A was undone";
    EXPECT_EQ(ReadFile(second.copy), "older text, edited");
    ASSERT_EQ(log.failures.size(), 1u);
    EXPECT_EQ(log.failures[0].reason, WriteBackFailure::Reason::ChangedSince);
    EXPECT_EQ(log.failures[0].copyPath, second.copy);
}

TEST_F(TempDirListenerTest, LinksOnTheWayBack) {
    // A symbolic link (relative, through a second link): the file it names gets the changes and
    // the link stays a link.
    const ViewCopy real = MakeViewCopy("linked.txt", "before");
    const std::string middle = work + "/middle.qelvox";
    const std::string link = work + "/link.txt.qelvox";
    fs::create_symlink(fs::relative(real.encrypted, work), middle);
    fs::create_symlink("middle.qelvox", link);
    FailureLog log;
    Listener().SetFailureReporter(log.Reporter());
    Listener().AddObservedFile(real.name, real.hash, link, real.copy, key_->guid, 1);
    SaveInPlace(real.copy, "through the link");
    Listener().CheckObservedFiles();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(middle));
    EXPECT_EQ(Decrypted(real.encrypted), "through the link");
    EXPECT_TRUE(log.failures.empty());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"link.txt.qelvox", "middle.qelvox", "src1"}));

    // A file with two names is never replaced under one of them.
    const ViewCopy hard = MakeViewCopy("hard.txt", "both names");
    const std::string second = work + "/second-name.qelvox";
    ASSERT_EQ(::link(hard.encrypted.c_str(), second.c_str()), 0);
    Observe(hard);
    const std::string before = ReadFile(hard.encrypted);
    SaveInPlace(hard.copy, "one name only");
    Listener().CheckObservedFiles();
    EXPECT_EQ(ReadFile(hard.encrypted), before);
    EXPECT_EQ(ReadFile(second), before);
    struct stat st {};
    ASSERT_EQ(::stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "the names were split";
    EXPECT_EQ(ReadFile(hard.copy), "one name only");
    ASSERT_EQ(log.failures.size(), 1u);
    EXPECT_EQ(log.failures[0].reason, WriteBackFailure::Reason::SystemError);
    EXPECT_EQ(log.failures[0].error, EMLINK);
}

TEST_F(TempDirListenerTest, AFileIsNeverMadeAnewThroughALink) {
    // The encrypted file is gone and a link stands in its place: one that names nothing (a file
    // would be made where it leads), and one that names a file in a folder beyond.
    struct Case {
        const char* what;
        bool targetExists;
    };
    const std::vector<Case> cases = {{"a dangling link", false}, {"a link to a file elsewhere", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailureLog log;
        listener.reset();
        Listener().SetFailureReporter(log.Reporter());
        const ViewCopy view = MakeViewCopy("gone" + std::to_string(++n) + ".txt", "opened text");
        Observe(view);
        const std::string beyond = work + "/autostart" + std::to_string(n);
        fs::create_directories(beyond);
        const std::string evil = beyond + "/evil.desktop";
        if (c.targetExists) WriteFile(evil, "[Desktop Entry]\n");
        fs::remove(view.encrypted);
        fs::create_symlink(evil, view.encrypted);
        SaveInPlace(view.copy, "the user's edit");
        Listener().CheckObservedFiles();
        EXPECT_TRUE(fs::is_symlink(view.encrypted));
        if (c.targetExists) {
            EXPECT_EQ(ReadFile(evil), "[Desktop Entry]\n");
        } else {
            EXPECT_FALSE(fs::exists(evil)) << "a file was made through the link";
        }
        EXPECT_EQ(ReadFile(view.copy), "the user's edit");
        EXPECT_TRUE(Listener().HasObservedFiles());
        const std::vector<WriteBackFailure> mine = log.Of(view.encrypted);
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].copyPath, view.copy);
    }
    listener.reset();
}

// A file made anew goes only into the folder the encrypted file was in: the one whose device
// and inode the record holds, opened without following a link at its own last step. Neither a
// link that another member of the group swaps in just while the folder is opened (and out again
// before anything is checked by path), nor a link standing there, nor another folder made at its
// path gets the user's edit. Records of earlier versions, which do not know the folder, never
// follow such a link either.
TEST_F(TempDirListenerTest, AFileMadeAnewStaysInItsFolder) {
    enum class Swap { LinkWhileOpened, LinkInPlace, OtherFolder };
    struct Case {
        const char* what;
        Swap swap;
        bool folderKnown;
    };
    const std::vector<Case> cases = {
        {"a link swapped in while the folder is opened", Swap::LinkWhileOpened, true},
        {"the same, for a record that does not know the folder", Swap::LinkWhileOpened, false},
        {"a link at the folder's place", Swap::LinkInPlace, true},
        {"another folder at its path", Swap::OtherFolder, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailureLog log;
        listener.reset();
        Listener().SetFailureReporter(log.Reporter());
        const ViewCopy view = MakeViewCopy("anew" + std::to_string(++n) + ".txt", "opened text");
        FileIdentity identity = OpenedFile(OpenedFolder(view.encrypted)).Identity();
        ASSERT_TRUE(identity.folderKnown);
        identity.folderKnown = c.folderKnown;
        Listener().AddObservedFile(view.name, view.hash, view.encrypted, view.copy, key_->guid, 1, identity);
        fs::remove(view.encrypted);

        const std::string folder = fs::path(view.encrypted).parent_path().string();
        const std::string moved = folder + ".moved";
        const std::string beyond = work + "/beyond" + std::to_string(n);
        fs::create_directories(beyond);
        fs::rename(folder, moved);
        bool swappedBack = false;
        if (c.swap == Swap::OtherFolder) {
            fs::create_directories(folder);
        } else {
            fs::create_symlink(beyond, folder);
        }
        if (c.swap == Swap::LinkWhileOpened) {
            SetFolderOpenedHook([&](const std::string& opened) {
                if (swappedBack || (opened != beyond && opened != folder)) return;
                swappedBack = ::unlink(folder.c_str()) == 0 && ::rename(moved.c_str(), folder.c_str()) == 0;
            });
        }
        SaveInPlace(view.copy, "the user's edit");
        Listener().CheckObservedFiles();
        SetFolderOpenedHook(nullptr);

        EXPECT_TRUE(fs::is_empty(beyond)) << "the edit went into a folder a link led to";
        EXPECT_EQ(ReadFile(view.copy), "the user's edit");
        const std::vector<WriteBackFailure> mine = log.Of(view.encrypted);
        ASSERT_EQ(mine.size(), 1u);
        EXPECT_EQ(mine[0].copyPath, view.copy);
        if (c.swap == Swap::LinkWhileOpened) {
            // Once the folder is back, the file may be made anew there, in the folder it was in.
            ASSERT_TRUE(swappedBack);
            if (mine[0].reason == WriteBackFailure::Reason::MadeAnew) {
                EXPECT_EQ(Decrypted(view.encrypted), "the user's edit");
            } else {
                EXPECT_EQ(mine[0].reason, WriteBackFailure::Reason::FolderReplaced);
                EXPECT_FALSE(fs::exists(view.encrypted));
            }
        } else {
            EXPECT_EQ(mine[0].reason, WriteBackFailure::Reason::FolderReplaced);
            if (c.swap == Swap::OtherFolder) {
                EXPECT_TRUE(fs::is_empty(folder)) << "the edit went into another folder";
            }
        }
    }
    listener.reset();
}

TEST_F(TempDirListenerTest, RecordsOfCopiesWithUnwrittenChangesStay) {
    // A copy whose changes cannot be written back (its key is gone) shares its folder with a new
    // copy: its row stays in the database, so that the next run still finds the edit.
    const ViewCopy pending = MakeViewCopy("pending.txt", "text");
    Observe(pending, kMissingGuid);
    SaveInPlace(pending.copy, "unwritten edit");
    const std::string fresh = cache + "/" + pending.hash + "/fresh.txt";
    WriteFile(fresh, "fresh copy");
    Listener().AddObservedFile("fresh.txt", pending.hash, pending.encrypted, fresh, key_->guid, 1);
    bool kept = false;
    for (const ObservedFile& row : Rows()) kept = kept || (row.name == pending.name && row.hash == pending.hash);
    EXPECT_TRUE(kept) << "the row of the copy with unwritten changes was deleted";

    // An exception while one record of the folder is checked leaves no empty record behind that
    // would keep the instance alive: once every real copy is given up, no record is left.
    const ViewCopy first = MakeViewCopy("first.txt", "one");
    const ViewCopy other = MakeViewCopy("other.txt", "two");
    Observe(first, kMissingGuid);
    SaveInPlace(first.copy, "first's unwritten edit");
    Observe(other);
    const std::string third = cache + "/" + first.hash + "/third.txt";
    WriteFile(third, "three");
    Listener().AddObservedFile("third.txt", first.hash, first.encrypted, third, key_->guid, 1);
    // Viewing first again: its own record goes, other's stays, and third's check (same folder)
    // throws, as no cache folder can be made.
    const std::string saved = std::getenv("XDG_CACHE_HOME");
    ::setenv("XDG_CACHE_HOME", "/dev/null", 1);
    EXPECT_NO_THROW(Listener().AddObservedFile(first.name, first.hash, first.encrypted, first.copy, key_->guid, 1));
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    fs::remove(pending.copy);
    for (const std::string& name : {pending.name, first.name, other.name, std::string("third.txt"), std::string("fresh.txt")}) {
        for (const std::string& hash : {pending.hash, first.hash, other.hash}) Listener().DiscardObservedFile(name, hash);
    }
    EXPECT_FALSE(Listener().HasObservedFiles()) << "an empty record was left behind";
}

TEST_F(TempDirListenerTest, ACopyInUseNeverExpiresFromUnderItsEditor) {
    struct Case {
        const char* what;
        std::function<std::function<void()>(const ViewCopy&)> use;  // returns the end of the use
    };
    const std::vector<Case> cases = {
        {"an editor's lock file beside it",
         [](const ViewCopy& v) {
             const std::string lock = cache_of(v) + "/.~lock." + v.name + "#";
             WriteFile(lock, "lock");
             return std::function<void()>([lock] { fs::remove(lock); });
         }},
        {"a Save As beside it",
         [](const ViewCopy& v) {
             const std::string other = cache_of(v) + "/saved-as.txt";
             WriteFile(other, "kept elsewhere");
             return std::function<void()>([other] { fs::remove(other); });
         }},
        {"held open by a process",
         [](const ViewCopy& v) {
             auto fd = std::make_shared<int>(::open(v.copy.c_str(), O_RDONLY));
             EXPECT_GE(*fd, 0);
             return std::function<void()>([fd] { ::close(*fd); });
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ViewCopy view = MakeViewCopy("in-use" + std::to_string(++n) + ".txt", "content");
        Observe(view);
        const std::function<void()> stop = c.use(view);
        const std::time_t made = MtimeOf(view.copy);
        fixedNow = made + 3 * 86400;
        Listener().CheckObservedFiles();
        EXPECT_EQ(ReadFile(view.copy), "content") << "the copy was removed while in use";
        EXPECT_TRUE(Listener().HasObservedFiles());
        bool recorded = false;
        for (const ObservedFile& row : Rows()) recorded = recorded || (row.name == view.name && row.hash == view.hash);
        EXPECT_TRUE(recorded);

        // Once the use ends, a later scan lets it expire: only its own copy goes, and the folder
        // only when nothing else is in it, the kept days later.
        stop();
        Listener().CheckObservedFiles();
        EXPECT_FALSE(fs::exists(view.copy));
        fixedNow = made + (3 + TempDirListener::kFolderKeptDays) * 86400;
        Listener().CheckObservedFiles();
        EXPECT_FALSE(fs::exists(cache_of(view)));
        fixedNow = 0;
    }
    EXPECT_FALSE(Listener().HasObservedFiles());

}

// Files beside an expired copy that no record names (an editor's backup, a "Save As") may be
// the user's work: they and the copy stay, and the user is told once a run which folder is kept
// and which files keep it.
TEST_F(TempDirListenerTest, FilesBesideAnExpiredCopyAreKeptAndToldOnceARun) {
    const ViewCopy view = MakeViewCopy("n.txt", "content");
    Observe(view);
    WriteFile(cache_of(view) + "/n.txt~", "an editor's backup");
    WriteFile(cache_of(view) + "/saved-as.txt", "saved as");
    const std::time_t made = MtimeOf(view.copy);
    FailureLog log;
    Listener().SetFailureReporter(log.Reporter());
    Listener().CheckObservedFiles();
    EXPECT_TRUE(log.Of(view.encrypted).empty()) << "told before the copy expired";
    for (std::size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        listener.reset();
        Listener().SetFailureReporter(log.Reporter());
        fixedNow = made + 2 * 86400;
        Listener().CheckObservedFiles();
        fixedNow = made + 3 * 86400;
        Listener().CheckObservedFiles();
        const std::vector<WriteBackFailure> told = log.Of(view.encrypted);
        ASSERT_EQ(told.size(), run);
        EXPECT_EQ(told.back().reason, WriteBackFailure::Reason::FilesBeside);
        EXPECT_EQ(told.back().copyPath, cache_of(view));
        EXPECT_EQ(told.back().besideFiles, (std::vector<std::string>{"n.txt~", "saved-as.txt"}));
        EXPECT_EQ(ReadFile(view.copy), "content");
        EXPECT_EQ(ReadFile(cache_of(view) + "/n.txt~"), "an editor's backup");
        EXPECT_EQ(ReadFile(cache_of(view) + "/saved-as.txt"), "saved as");
        EXPECT_TRUE(Listener().HasObservedFiles());
    }
    fixedNow = 0;
}

// A new copy is decrypted beside the copy and then takes its place (what a view request does when
// the encrypted file was changed by another route, or no record names the copy). Whatever the
// editor saved into the copy up to that step is kept aside and told, never overwritten; a copy
// with nothing of its own goes without a word; a save written back meanwhile keeps the copy (the
// new copy is older); and a new copy that could not be made changes nothing, its record included.
TEST_F(TempDirListenerTest, ANewCopyTakesThePlaceOnlyOfACopyWithNothingOfItsOwn) {
    using Use = TempDirListener::CopyPlace::Use;
    using Installed = TempDirListener::Installed;
    enum class Before { Nothing, NoRecord, SavedInPlace, SavedByRename, WrittenBack, NoNewCopy };
    struct Case {
        const char* what;
        Before before;
        Installed installed;
        bool keptAside;
    };
    const Case cases[] = {
        {"recorded copy, unchanged", Before::Nothing, Installed::Yes, false},
        {"a file no record names", Before::NoRecord, Installed::Yes, true},
        {"saved in place while the new copy was made", Before::SavedInPlace, Installed::Yes, true},
        {"saved by a rename while the new copy was made", Before::SavedByRename, Installed::Yes, true},
        {"a save written back while the new copy was made", Before::WrittenBack, Installed::CopyShownAsIs, false},
        {"the new copy could not be made", Before::NoNewCopy, Installed::Failed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailureLog log;
        listener.reset();
        Listener().SetFailureReporter(log.Reporter());
        const ViewCopy view = MakeViewCopy("place.txt", "as opened");
        if (c.before != Before::NoRecord) {
            Listener().AddObservedFile(view.name, view.hash, view.encrypted, view.copy, key_->guid, 1,
                                       IdentityOf(view.encrypted));
        }
        // The file changed by another route, except where a save must be written back: there the
        // request decrypts anew because the key is not stored (a password was typed).
        const bool byKey = c.before != Before::WrittenBack;
        if (byKey) {
            const ViewCopy other = MakeViewCopy("other.txt", "changed by another route");
            WriteFile(view.encrypted, ReadFile(other.encrypted));
        }
        const std::string standing = Decrypted(view.encrypted);
        const TempDirListener::CopyPlace place =
            Listener().ViewAgain(view.name, view.hash, view.encrypted, key_->guid, byKey);
        ASSERT_EQ(place.use, Use::MakeNew);
        const std::string newCopy = TempDirListener::NewCopyPath(view.copy);
        if (c.before != Before::NoNewCopy) engine_->DecryptWithKey(view.encrypted, newCopy, *key_);
        std::string mine = "as opened";
        switch (c.before) {
        case Before::SavedInPlace: mine = "saved in place"; SaveInPlace(view.copy, mine); break;
        case Before::SavedByRename:
            mine = "saved by a rename";
            WriteFile(view.copy + "~", mine);
            fs::rename(view.copy + "~", view.copy);
            break;
        case Before::WrittenBack:
            mine = "saved and written back";
            SaveInPlace(view.copy, mine);
            Listener().CheckObservedFiles();
            ASSERT_EQ(Decrypted(view.encrypted), mine);
            break;
        default: break;
        }
        const std::vector<ObservedFile> rowsBefore = Rows();
        EXPECT_EQ(Listener().InstallCopy(place, view.name, view.hash, view.encrypted, newCopy, key_->guid, 1,
                                         IdentityOf(view.encrypted)),
                  c.installed);
        EXPECT_FALSE(fs::exists(newCopy));
        std::vector<std::string> kept;
        for (const auto& entry : fs::directory_iterator(cache_of(view))) {
            if (entry.path() != view.copy) kept.push_back(entry.path().string());
        }
        const std::vector<WriteBackFailure> told = log.Of(view.encrypted);
        if (c.keptAside) {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(fs::path(kept[0]).filename().string(), "kept-1-place.txt");
            EXPECT_EQ(ReadFile(kept[0]), mine);
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(told.back().reason, WriteBackFailure::Reason::KeptAside);
            EXPECT_EQ(told.back().copyPath, kept[0]);
        } else {
            EXPECT_TRUE(kept.empty()) << kept[0];
            EXPECT_TRUE(told.empty()) << static_cast<int>(told[0].reason);
        }
        if (c.installed == Installed::Yes) {
            EXPECT_EQ(ReadFile(view.copy), standing);
            // The new copy is observed: its next save is written back.
            SaveInPlace(view.copy, "the next save");
            Listener().CheckObservedFiles();
            EXPECT_EQ(Decrypted(view.encrypted), "the next save");
        } else {
            EXPECT_EQ(ReadFile(view.copy), mine);
            if (c.installed == Installed::Failed) {
                ASSERT_EQ(Rows().size(), rowsBefore.size());
                EXPECT_TRUE(Listener().HasObservedFiles());
            }
        }
    }
}

// The program ends after a save it had not written back yet (a crash): the next run tells that
// save from the recorded one even within the same second, and leaves an unchanged copy alone.
TEST_F(TempDirListenerTest, ASaveWithinTheRecordedSecondIsFoundByTheNextRun) {
    const std::time_t second = std::time(nullptr) + 5;
    struct Case {
        const char* what;
        bool fractionStored;  // false: a row written before fractions were stored
        bool saveAgain;
        bool writtenBack;
    };
    const std::vector<Case> cases = {
        {"a second save in the same second", true, true, true},
        {"no save since the record", true, false, false},
        {"a row of whole seconds, a save in its second", false, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ViewCopy view = MakeViewCopy("crash" + std::to_string(++n) + ".txt", "save1");
        const timespec first{second, 0};
        const timespec times[2] = {{0, UTIME_OMIT}, first};
        ASSERT_EQ(::utimensat(AT_FDCWD, view.copy.c_str(), times, 0), 0);
        Observe(view);
        if (!c.fractionStored) {
            config_->DeleteObservedFile(view.name, view.hash);
            std::tm date{};
            gmtime_r(&second, &date);
            ASSERT_TRUE(config_->AddObservedFile(view.name, view.hash, view.encrypted, key_->guid, 1, date));
        }
        listener.reset();  // the run ends without a last scan
        if (c.saveAgain) {
            const timespec again{second, 304000000};
            SaveInPlace(view.copy, "save2", &again);
        }
        const std::string before = ReadFile(view.encrypted);
        Listener().CheckObservedFiles();
        if (c.writtenBack) {
            EXPECT_EQ(Decrypted(view.encrypted), "save2");
        } else {
            EXPECT_EQ(ReadFile(view.encrypted), before) << "an unchanged copy was written back";
            EXPECT_TRUE(fs::exists(view.copy));
        }
        listener.reset();
    }
}

TEST_F(TempDirListenerTest, AWriteBackThatFailsMidwayLeavesTheEncryptedFileAndTheCopy) {
    std::string big(1 << 20, 'x');
    const ViewCopy view = MakeViewCopy("large.bin", big);
    Observe(view);
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = 'y';
    SaveInPlace(view.copy, big);
    const std::string before = ReadFile(view.encrypted);

    // Files of this process may not grow past 256 KiB: the new encrypted file fails partway.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = saved;
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    offset = 3 * 86400;
    FailureLog log;
    Listener().SetFailureReporter(log.Reporter());
    Listener().CheckObservedFiles();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_EQ(log.failures.size(), 1u) << "the failure was not told";
    EXPECT_EQ(log.failures[0].reason, WriteBackFailure::Reason::SystemError);
    EXPECT_NE(log.failures[0].error, 0);

    EXPECT_EQ(ReadFile(view.encrypted), before);
    EXPECT_EQ(ReadFile(view.copy), big);
    EXPECT_TRUE(Listener().HasObservedFiles());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(fs::path(view.encrypted).parent_path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"large.bin.qelvox"}) << "a temporary file was left";

    // Once writing works again, the next scan writes the copy back; it stays a day from then.
    Listener().CheckObservedFiles();
    EXPECT_EQ(Decrypted(view.encrypted), big);
    EXPECT_EQ(ReadFile(view.copy), big);
}

// An editor saves into the copy while the copy is being read for its write-back: the copy grows,
// shrinks or is replaced by a rename after its first part was read. What was read is not the copy
// as it stands, and the read failing on it is no failure of the write-back: the copy is read again
// once it settles, and its settled content reaches the encrypted file in the same write-back, told
// as nothing, so that a scan records it and viewing the file again at that moment goes on.
TEST_F(TempDirListenerTest, ACopySavedWhileItIsReadIsReadAgainOnceItSettles) {
    // Larger than one step of the engine's reading, so that the save falls between two reads.
    const std::string saved(300 * 1024, 's');
    struct Case {
        const char* what;
        std::string settled;
        std::function<void(const std::string& copy, const std::string& settled)> save;
    };
    const std::vector<Case> cases = {
        {"grows", saved + std::string(64 * 1024, 'g'),
         [](const std::string& copy, const std::string& settled) { SaveInPlace(copy, settled); }},
        {"shrinks", "cut to a few bytes",
         [](const std::string& copy, const std::string& settled) { SaveInPlace(copy, settled); }},
        {"replaced by a rename", "written beside and renamed over the copy",
         [](const std::string& copy, const std::string& settled) {
             WriteFile(copy + ".tmp", settled);
             fs::rename(copy + ".tmp", copy);
         }},
    };
    enum class Way { Scan, ViewingAgain };
    int n = 0;
    for (const Case& c : cases) {
        for (const Way way : {Way::Scan, Way::ViewingAgain}) {
            SCOPED_TRACE(std::string(c.what) + (way == Way::Scan ? ", scan" : ", viewing again"));
            FailureLog log;
            listener.reset();
            Listener().SetFailureReporter(log.Reporter());
            const ViewCopy view = MakeViewCopy("busy" + std::to_string(++n) + ".txt", "as opened");
            Observe(view);
            SaveInPlace(view.copy, saved);
            int reads = 0;
            SetCopyBeingReadHook([&](const std::string& copy) {
                if (copy == view.copy && reads++ == 0) c.save(copy, c.settled);
            });
            TempDirListener::CopyPlace place;
            if (way == Way::Scan) {
                Listener().CheckObservedFiles();
            } else {
                place = Listener().ViewAgain(view.name, view.hash, view.encrypted, key_->guid, true);
            }
            SetCopyBeingReadHook(nullptr);
            ASSERT_GE(reads, 1) << "the copy was not read";
            for (const WriteBackFailure& failure : log.Of(view.encrypted)) {
                ADD_FAILURE() << "told as failed: reason " << static_cast<int>(failure.reason) << ", error "
                              << failure.error;
            }
            const std::string written = Decrypted(view.encrypted);
            EXPECT_TRUE(written == c.settled) << "the encrypted file holds " << written.size() << " bytes: "
                                              << written.substr(0, 40);
            EXPECT_TRUE(ReadFile(view.copy) == c.settled);
            if (way == Way::Scan) {
                // The settled copy is recorded as written back.
                bool recorded = false;
                for (const ObservedFile& row : Rows()) {
                    if (row.name != view.name || row.hash != view.hash) continue;
                    std::tm date = row.modificationDate;
                    recorded = timegm(&date) == MtimeOf(view.copy);
                }
                EXPECT_TRUE(recorded) << "the settled copy was not recorded";
            } else {
                EXPECT_EQ(place.use, TempDirListener::CopyPlace::Use::ShowAsIs)
                    << "viewing again would find changes not written back";
            }
        }
    }
}

// Viewing a file again whose copy is in use: a pending save is written back and the copy is shown
// as it is, with its record; a save still in progress is no failure; pending changes that cannot
// be written back keep everything as it is.
TEST_F(TempDirListenerTest, ViewingAgainShowsTheCopyInUseAsItIs) {
    using Use = TempDirListener::CopyPlace::Use;
    FailureLog log;
    const ViewCopy view = ObserveWithIdentity("again.txt", log);
    SaveInPlace(view.copy, "version 2, not yet written back");
    EXPECT_EQ(Listener().ViewAgain(view.name, view.hash, view.encrypted, key_->guid, true).use, Use::ShowAsIs);
    EXPECT_EQ(Decrypted(view.encrypted), "version 2, not yet written back");
    EXPECT_EQ(ReadFile(view.copy), "version 2, not yet written back");
    ASSERT_EQ(Rows().size(), 1u);
    // The next save is written back from the same record.
    SaveInPlace(view.copy, "version 3");
    Listener().CheckObservedFiles();
    EXPECT_EQ(Decrypted(view.encrypted), "version 3");

    // A save that goes on through every reading of the copy.
    const std::string part(300 * 1024, 'p');
    SaveInPlace(view.copy, part);
    int parts = 0;
    SetCopyBeingReadHook([&](const std::string& copy) {
        if (copy == view.copy && parts < 12) std::ofstream(copy, std::ios::binary | std::ios::app) << ++parts;
    });
    EXPECT_EQ(Listener().ViewAgain(view.name, view.hash, view.encrypted, key_->guid, true).use, Use::ShowAsIs);
    SetCopyBeingReadHook(nullptr);
    EXPECT_GE(parts, 2);
    EXPECT_TRUE(log.Of(view.encrypted).empty());
    Listener().CheckObservedFiles();
    EXPECT_TRUE(Decrypted(view.encrypted) == ReadFile(view.copy));

    // A copy that is gone (expired, or removed by the user) is made anew.
    fs::remove(view.copy);
    EXPECT_EQ(Listener().ViewAgain(view.name, view.hash, view.encrypted, key_->guid, true).use, Use::MakeNew);

    // Pending changes that cannot be written back keep the record: the copy must not be replaced.
    const ViewCopy keyless = MakeViewCopy("keyless.txt", "text");
    Observe(keyless, kMissingGuid);
    SaveInPlace(keyless.copy, "edit");
    EXPECT_EQ(Listener().ViewAgain(keyless.name, keyless.hash, keyless.encrypted, kMissingGuid, false).use,
              Use::Unwritten);
    EXPECT_EQ(ReadFile(keyless.copy), "edit");
    EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(TempDirListenerTest, CopiesChangedWhileNotRunningAreWrittenBackAtStart) {
    const ViewCopy view = MakeViewCopy("earlier.txt", "from an earlier run");
    Observe(view);
    listener.reset();
    SaveInPlace(view.copy, "changed between runs");
    const timespec later{MtimeOf(view.copy) + 5, 0};
    const timespec times[2] = {{0, UTIME_OMIT}, later};
    ASSERT_EQ(::utimensat(AT_FDCWD, view.copy.c_str(), times, 0), 0);

    Listener().Start();  // loads the record from the database
    EXPECT_EQ(Decrypted(view.encrypted), "changed between runs");
    EXPECT_EQ(ReadFile(view.copy), "changed between runs") << "the copy went from under its editor";
    Listener().Stop();
}

TEST_F(TempDirListenerTest, FailuresAroundTheListenerAreLoggedNotThrown) {
    // Records from a damaged database never lead outside the cache folder.
    const std::string victim = work + "/victim";
    fs::create_directories(victim);
    WriteFile(victim + "/keep.txt", "keep");
    std::tm old{};
    old.tm_year = 100;
    old.tm_mday = 1;
    ASSERT_TRUE(config_->AddObservedFile("keep.txt", "../../../../../../.." + victim, work + "/x.qelvox",
                                         key_->guid, 1, old));
    offset = 0;
    EXPECT_NO_THROW(Listener().CheckObservedFiles());
    EXPECT_EQ(ReadFile(victim + "/keep.txt"), "keep");

    // A cache folder that cannot be made throws inside; every entry point logs it.
    const ViewCopy view = MakeViewCopy("any.txt", "text");
    Observe(view);
    const std::string saved = std::getenv("XDG_CACHE_HOME");
    ::setenv("XDG_CACHE_HOME", "/dev/null", 1);
    EXPECT_NO_THROW(Listener().CheckObservedFiles());
    EXPECT_NO_THROW(Listener().handleFileAction(1, cache + "/" + view.hash + "/", view.name, Actions::Modified));
    EXPECT_NO_THROW(Listener().ViewAgain(view.name, view.hash, view.encrypted, key_->guid, true));
    EXPECT_NO_THROW(Listener().Start());
    EXPECT_NO_THROW(Listener().Stop());
    ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    EXPECT_EQ(ReadFile(view.copy), "text");
}

TEST_F(TempDirListenerTest, StopWithoutStartDoesNothing) {
    const ViewCopy view = MakeViewCopy("unstarted.txt", "text");
    Observe(view);
    SaveInPlace(view.copy, "changed");
    Listener().Stop();
    EXPECT_EQ(Decrypted(view.encrypted), "text");
    EXPECT_TRUE(fs::exists(view.copy));
}

// The watcher thread writes back while a worker re-views a file and the GUI thread records
// copies and scans; the encrypted file ends with the last version the editor saved.
TEST_F(TempDirListenerTest, WatcherWorkerAndGuiThreadsTogether) {
    auto version = [](int n) { return "version " + std::to_string(n) + std::string(64 * 1024, 'a' + n % 26); };
    const ViewCopy edited = MakeViewCopy("edited.txt", version(0));
    const ViewCopy reviewed = MakeViewCopy("reviewed.txt", "reviewed");
    Observe(edited);
    Observe(reviewed);
    Listener().Start();

    constexpr int kRounds = 15;
    std::atomic<int> lastSaved{0};
    std::string editorFailure;  // read once the editor has ended
    std::thread editor([&] {
        for (int n = 1; n <= kRounds; ++n) {
            // Saves in place as an editor does. The scans write the changed copy back and leave
            // it: the copy never goes from under its editor.
            const std::string text = version(n);
            const int fd = ::open(edited.copy.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0) {
                editorFailure = "open: " + std::string(std::strerror(errno));
                break;
            }
            const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            struct stat st {};
            const bool stillThere = ::fstat(fd, &st) == 0 && st.st_nlink > 0;
            if (::close(fd) != 0 || !written) {
                editorFailure = "write: " + std::string(std::strerror(errno));
                break;
            }
            if (!stillThere) {
                editorFailure = "the copy was removed while being saved";
                break;
            }
            lastSaved = n;
            std::this_thread::sleep_for(30ms);
        }
    });
    std::thread worker([&] {
        for (int n = 0; n < kRounds; ++n) {
            try {
                // A view request: the copy shown as it is, or a new one put in its place.
                const TempDirListener::CopyPlace place =
                    Listener().ViewAgain(reviewed.name, reviewed.hash, reviewed.encrypted, key_->guid, n % 2 == 0);
                if (place.use == TempDirListener::CopyPlace::Use::MakeNew) {
                    fs::create_directories(cache + "/" + reviewed.hash);
                    const std::string newCopy = TempDirListener::NewCopyPath(reviewed.copy);
                    engine_->DecryptWithKey(reviewed.encrypted, newCopy, *key_);
                    Listener().InstallCopy(place, reviewed.name, reviewed.hash, reviewed.encrypted, newCopy,
                                           key_->guid, 1, IdentityOf(reviewed.encrypted));
                }
            } catch (const std::exception&) {
                // a scan on the GUI thread may remove the folder meanwhile
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    for (int n = 0; n < kRounds; ++n) {
        Listener().AddObservedFile(reviewed.name, reviewed.hash, reviewed.encrypted, reviewed.copy, key_->guid, 1);
        EXPECT_TRUE(Listener().HasObservedFiles());
        if (n % 5 == 4) Listener().CheckObservedFiles();
        engine_->GetFileInfo(edited.encrypted);
        config_->SetLastUsedKey("obpyx", key_->guid);
        std::this_thread::sleep_for(25ms);
    }
    editor.join();
    worker.join();
    EXPECT_EQ(editorFailure, "");
    ASSERT_EQ(lastSaved.load(), kRounds) << "the editor could not save every time";
    // The last save is written back while the listener runs (by the watcher, or by a scan), and
    // the last scan at the stop keeps it.
    const std::string last = version(lastSaved);
    EXPECT_TRUE(WaitUntil([&] { return Decrypted(edited.encrypted) == last; }))
        << "the last save was not written back: " << Decrypted(edited.encrypted).substr(0, 40);
    Listener().Stop();
    const std::string result = Decrypted(edited.encrypted);
    EXPECT_TRUE(result == last) << result.substr(0, 40) << " instead of " << last.substr(0, 40);
    EXPECT_EQ(Decrypted(reviewed.encrypted), "reviewed");
}

}  // namespace
