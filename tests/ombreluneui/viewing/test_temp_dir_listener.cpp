// Observation of viewing copies with the real directory watcher on the cache folder, the real
// engine and the real key database in a private Secret Service: changed copies are written
// back into their encrypted files, and nothing the user changed is lost or overwritten by a
// failed or refused write-back.
//
// One key is derived for the whole program (256 MiB, seconds); every fixture is encrypted with it.
#include "Config.h"
#include "LockedConfig.h"
#include "LockedCryptoEngine.h"
#include "Paths.h"
#include "TempDirListener.h"
#include "UserSecret.h"
#include "key_store_stack.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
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

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::time_t MtimeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtime;
}

// A viewing copy: the encrypted file it came from and the plain copy in its cache folder.
struct ViewCopy {
    std::string encrypted;
    std::string hash;
    std::string name;
    std::string copy;
};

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
};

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

TEST_F(TempDirListenerTest, ScanWritesBackAChangedCopyThenRemovesIt) {
    const ViewCopy view = MakeViewCopy("scan.txt", "original");
    Observe(view);
    SaveInPlace(view.copy, "changed while not watched");
    Listener().CheckObservedFiles();
    EXPECT_EQ(Decrypted(view.encrypted), "changed while not watched");
    EXPECT_FALSE(fs::exists(cache + "/" + view.hash));
    // The record stays until it expires.
    EXPECT_TRUE(Listener().HasObservedFiles());
    ASSERT_EQ(Rows().size(), 1u);
}

TEST_F(TempDirListenerTest, RecordsExpireOneDayAfterTheirTime) {
    const ViewCopy view = MakeViewCopy("old.txt", "content");
    Observe(view);
    const std::time_t recorded = MtimeOf(view.copy);

    for (const std::time_t age : {std::time_t{86400 - 60}, std::time_t{86400}}) {
        SCOPED_TRACE(age);
        fixedNow = recorded + age;
        Listener().CheckObservedFiles();
        EXPECT_TRUE(fs::exists(view.copy));
        EXPECT_TRUE(Listener().HasObservedFiles());
        EXPECT_EQ(Rows().size(), 1u);
    }

    fixedNow = recorded + 86401;  // one day and one second
    Listener().CheckObservedFiles();
    EXPECT_FALSE(fs::exists(cache + "/" + view.hash));
    EXPECT_FALSE(Listener().HasObservedFiles());
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Decrypted(view.encrypted), "content");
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
            // Records of the earlier cases are loaded too; only this one's failures count here.
            std::vector<WriteBackFailure> mine;
            for (const WriteBackFailure& f : log.failures) {
                if (f.encryptedPath == view.encrypted) mine.push_back(f);
            }
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_EQ(mine[0].reason, Reason::NotTheOpenedFile);
            EXPECT_EQ(mine[0].copyPath, view.copy);
        } else {
            EXPECT_EQ(Decrypted(view.encrypted), "the user's edit") << "a deleted file is made anew from the copy";
            for (const WriteBackFailure& f : log.failures) EXPECT_NE(f.encryptedPath, view.encrypted);
        }
    }
    listener.reset();
    config_->DeleteKey(other.guid);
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

    // Once writing works again, the next scan writes the copy back and lets it expire.
    Listener().CheckObservedFiles();
    EXPECT_EQ(Decrypted(view.encrypted), big);
    EXPECT_FALSE(Listener().HasObservedFiles());
    EXPECT_FALSE(fs::exists(cache + "/" + view.hash));
}

TEST_F(TempDirListenerTest, ViewingAgainWritesBackPendingChangesAndReplacesTheRecord) {
    const ViewCopy view = MakeViewCopy("again.txt", "version 1");
    Observe(view);
    SaveInPlace(view.copy, "version 2, not yet written back");

    // What the decryption worker does before it writes the new copy.
    EXPECT_TRUE(Listener().RemoveObservedFile(view.name, view.hash));
    EXPECT_EQ(Decrypted(view.encrypted), "version 2, not yet written back");
    EXPECT_FALSE(Listener().HasObservedFiles());

    engine_->DecryptWithKey(view.encrypted, view.copy, *key_);
    const timespec viewed{std::time(nullptr) + 7, 0};
    const timespec times[2] = {{0, UTIME_OMIT}, viewed};
    ASSERT_EQ(::utimensat(AT_FDCWD, view.copy.c_str(), times, 0), 0);
    Observe(view);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, view.name);
    std::tm date = rows[0].modificationDate;
    EXPECT_EQ(timegm(&date), viewed.tv_sec) << "the second view was not recorded";

    // Pending changes that cannot be written back keep the record: the copy must not be replaced.
    const ViewCopy keyless = MakeViewCopy("keyless.txt", "text");
    Observe(keyless, kMissingGuid);
    SaveInPlace(keyless.copy, "edit");
    EXPECT_FALSE(Listener().RemoveObservedFile(keyless.name, keyless.hash));
    EXPECT_TRUE(Listener().HasObservedFiles());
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
    EXPECT_FALSE(fs::exists(cache + "/" + view.hash));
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
    EXPECT_NO_THROW(Listener().RemoveObservedFile(view.name, view.hash));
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
            // Saves in place as an editor does. A scan writes a changed copy back and then
            // removes it, so the copy may go at any time: then the editor has nothing to save.
            const std::string text = version(n);
            const int fd = ::open(edited.copy.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0) {
                if (errno != ENOENT) editorFailure = "open: " + std::string(std::strerror(errno));
                break;
            }
            const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            struct stat st {};
            const bool stillThere = ::fstat(fd, &st) == 0 && st.st_nlink > 0;
            if (::close(fd) != 0 || !written) {
                editorFailure = "write: " + std::string(std::strerror(errno));
                break;
            }
            if (!stillThere) break;  // removed while being saved: this save went with the copy
            lastSaved = n;
            std::this_thread::sleep_for(30ms);
        }
    });
    std::thread worker([&] {
        for (int n = 0; n < kRounds; ++n) {
            try {
                Listener().RemoveObservedFile(reviewed.name, reviewed.hash);
                fs::create_directories(cache + "/" + reviewed.hash);
                engine_->DecryptWithKey(reviewed.encrypted, reviewed.copy, *key_);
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
    ASSERT_GE(lastSaved.load(), 1) << "the editor saved nothing";
    // The last save is written back while the listener runs (by the watcher, or by the scan
    // that then removed the copy), and the last scan at the stop keeps it.
    const std::string last = version(lastSaved);
    EXPECT_TRUE(WaitUntil([&] { return Decrypted(edited.encrypted) == last; }))
        << "the last save was not written back: " << Decrypted(edited.encrypted).substr(0, 40);
    Listener().Stop();
    const std::string result = Decrypted(edited.encrypted);
    EXPECT_TRUE(result == last) << result.substr(0, 40) << " instead of " << last.substr(0, 40);
    EXPECT_EQ(Decrypted(reviewed.encrypted), "reviewed");
}

}  // namespace
