// The key database as the desktop's threads share it, over the real encrypted SQLite file, with a
// keyring stand-in that can be told to keep one caller waiting (a slow or hung Secret Service,
// which the real one cannot be made into on demand).
#include "Config.h"
#include "LockedConfig.h"
#include "PrefetchedSecret.h"
#include "SecretState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexmor::obpyx::test {
namespace {

// A keyring that returns a fixed 32-byte secret. It can hold the next Get until Release, or make
// every Get throw KeyringError with a chosen state.
class SlowKeyring : public IUserSecret {
public:
    void Get(std::vector<uint8_t>& secret) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++calls_;
        // The count is taken first, so refused calls are counted too. A refusal is checked before
        // the hold, so a refused call never blocks. Unknown means no refusal.
        if (failure_ != SecretState::Unknown) throw KeyringError(failure_, EACCES, "the keyring refused");
        if (holdNext_) {
            // Clearing the flag means only one Get is held. Once Release has run, released_ stays
            // true, so a later HoldNext no longer blocks.
            holdNext_ = false;
            held_ = true;
            changed_.notify_all();
            // The wait releases mutex_, so other callers' Get, Calls and Release can proceed while
            // this one is held.
            changed_.wait(lock, [&] { return released_; });
        }
        secret = value_;
    }
    // The requested size is ignored; the secret is the same one Get returns.
    void Create(size_t, std::vector<uint8_t>& secret) override { secret = value_; }

    void HoldNext() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdNext_ = true;
    }
    // Has no timeout: if no Get ever reaches the hold, the test blocks here.
    void WaitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void Refuse(SecretState state) {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = state;
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdNext_ = false, held_ = false, released_ = false;
    SecretState failure_ = SecretState::Unknown;
    int calls_ = 0;
    std::vector<uint8_t> value_ = std::vector<uint8_t>(32, 0x5a);
};

class LockedConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // The process id and the test name keep parallel runs and separate tests from sharing one
        // database file.
        folder = std::filesystem::path(tmp ? tmp : "/tmp") /
                 ("locked-config-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string DatabasePath() const { return (folder / "config.dat").string(); }

    std::filesystem::path folder;
    SlowKeyring keyring;
};

TEST_F(LockedConfigTest, AThreadWaitingForTheKeyringHoldsNoOtherThreadUp) {
    // Both the database and LockedConfig are given the same PrefetchedSecret over the keyring.
    // They are destroyed in reverse order, so config goes before the objects it points to.
    PrefetchedSecret prefetched(&keyring);
    Config database(DatabasePath(), &prefetched);
    LockedConfig config(&database, &prefetched);
    // Creates the database and the last-used entry while the keyring still answers at once.
    ASSERT_TRUE(config.SetLastUsedKey("obpyx", "{AAAAAAAA-0000-0000-0000-000000000001}"));

    // The watcher's write-back asks the keyring, which does not answer.
    keyring.HoldNext();
    std::thread slow([&] {
        std::vector<KeyItem> keys;
        config.ListKeys(keys);
    });
    // Makes sure the look-up starts only while the other thread is held inside the keyring.
    keyring.WaitUntilHeld();
    // Meanwhile the GUI thread looks up a key: it is answered, not kept waiting for the database.
    auto quick = std::async(std::launch::async, [&] { return config.GetLastUsedKey("obpyx"); });
    // The outcome is stored rather than asserted here, so Release and join run first. An early
    // ASSERT return would leave the thread blocked and destroy a joinable std::thread, which calls
    // std::terminate.
    const bool answered = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    keyring.Release();
    slow.join();
    ASSERT_TRUE(answered) << "a look-up waited for another thread's keyring call";
    EXPECT_EQ(quick.get(), "{AAAAAAAA-0000-0000-0000-000000000001}");
}

TEST_F(LockedConfigTest, TheKeyringIsAskedOnceForEachOperationAndItsRefusalIsToldAsBefore) {
    PrefetchedSecret prefetched(&keyring);
    Config database(DatabasePath(), &prefetched);
    LockedConfig config(&database, &prefetched);
    ASSERT_TRUE(config.SetLastUsedKey("obpyx", "{AAAAAAAA-0000-0000-0000-000000000001}"));
    const int before = keyring.Calls();
    EXPECT_EQ(config.GetLastUsedKey("obpyx"), "{AAAAAAAA-0000-0000-0000-000000000001}");
    // One look-up costs exactly one keyring call: before + 1.
    EXPECT_EQ(keyring.Calls(), before + 1);

    // From here every Get throws KeyringError with Locked, so ListKeys fails and the state
    // reported is Locked.
    keyring.Refuse(SecretState::Locked);
    std::vector<KeyItem> keys;
    EXPECT_FALSE(config.ListKeys(keys));
    EXPECT_EQ(config.GetSecretState(), SecretState::Locked);
}

}  // namespace
}  // namespace vexmor::obpyx::test
