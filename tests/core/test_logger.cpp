// The logging interface with a recording logger installed as factory: NULL loggers, errno,
// the per-logger lock and the once-only fetch of a file's category. What the syslog sink writes
// is checked by core_syslog_tests under scripts/with-syslog-capture.sh.
#include "ob_logger.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// RecordingLogger: the casts from ob_logger pointers back to RecordingLogger work because the
// factory hands out the address of base, which sits at the start of the object. The lines field
// keeps each message as its level and formatted text, in arrival order.
struct RecordingLogger {
    ob_logger base; // first member: the core sees only this part
    std::string category;
    std::vector<std::pair<int, std::string>> lines;
    // inside counts the RecordingLog calls in progress on this logger, and overlapped is set once
    // a call starts while another is still running.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

// Guards created and destroyed, which the factory and RecordingDestroy touch from whichever thread
// asks for or releases a logger.
std::mutex registryLock;
// Every logger the factory made since SetUp, in creation order; a destroyed logger's entry becomes
// nullptr, so the size still counts factory calls.
std::vector<RecordingLogger *> created;
int destroyed = 0;

// Undoes RecordingFactory in reverse: the mutex it initialised, then the registry entry, then the
// object itself.
void RecordingDestroy(ob_logger *logger)
{
    auto *self = reinterpret_cast<RecordingLogger *>(logger);
    pthread_mutex_destroy(&self->base.lock);
    {
        std::lock_guard<std::mutex> hold(registryLock);
        destroyed++;
        for (auto &entry : created)
            if (entry == self) entry = nullptr;
    }
    delete self;
}

// Argument 0 tells the compiler the arguments come as a va_list, so only the format string is
// checked.
__attribute__((format(printf, 3, 0)))
void RecordingLog(ob_logger *logger, int level, const char *format, va_list arguments)
{
    auto *self = reinterpret_cast<RecordingLogger *>(logger);
    // fetch_add returns the count before this call, so anything but 0 means another message on
    // this logger has not finished yet.
    if (self->inside.fetch_add(1) != 0) self->overlapped = true;
    char text[512];
    // Messages longer than 511 characters are cut short; vsnprintf always ends the text with a
    // zero byte.
    vsnprintf(text, sizeof text, format, arguments);
    // Widens the window between entering and leaving, so calls that are not serialised are likely
    // to overlap.
    std::this_thread::yield();
    // lines has no lock of its own and relies on the core holding the logger's lock around each
    // call.
    self->lines.emplace_back(level, text);
    errno = EBADF; // a sink may disturb errno; ob_log must hide that from its caller
    self->inside.fetch_sub(1);
}

const ob_logger_ops recordingOps = {RecordingDestroy, RecordingLog};

// Each call builds a fresh logger, so two gets of one category give two objects; the lock
// initialised here is the one the core takes around each message.
ob_logger *RecordingFactory(const char *category)
{
    auto *self = new RecordingLogger;
    pthread_mutex_init(&self->base.lock, nullptr);
    self->base.ops = &recordingOps;
    self->category = category;
    std::lock_guard<std::mutex> hold(registryLock);
    created.push_back(self);
    return &self->base;
}

class Logger : public testing::Test {
protected:
    // Starts each test with an empty registry, so created.size() counts only this test's factory
    // calls.
    void SetUp() override
    {
        std::lock_guard<std::mutex> hold(registryLock);
        created.clear();
        destroyed = 0;
    }
    // Put back the capturing factory the other core tests rely on.
    void TearDown() override { ob_logger_set_factory(ob_test::capture_logger_create); }
};

// With no factory, a get yields NULL, and every call given a NULL logger does nothing: errno stays
// ENOKEY.
TEST_F(Logger, NoFactoryNoLogger)
{
    ob_logger_set_factory(nullptr);
    EXPECT_EQ(ob_logger_get("Anything"), nullptr);
    errno = ENOKEY;
    ob_log(nullptr, OB_LOG_ERROR, "dropped %d", 1);
    EXPECT_EQ(errno, ENOKEY);
    ob_logger_release(nullptr);
    va_list none{};
    ob_logv(nullptr, OB_LOG_ERROR, "dropped", none);
}

TEST_F(Logger, EveryGetMakesANewLoggerAndReleaseDestroysIt)
{
    ob_logger_set_factory(RecordingFactory);
    ob_logger *first = ob_logger_get("DEK");
    ob_logger *second = ob_logger_get("DEK");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0]->category, "DEK");
    ob_logger_release(first);
    ob_logger_release(second);
    EXPECT_EQ(destroyed, 2);
}

// RecordingLog sets errno to EBADF, so finding ENOKEY, and then 0, afterwards shows ob_log puts
// back whatever errno the caller had, zero included.
TEST_F(Logger, LogFormatsAndKeepsErrno)
{
    ob_logger_set_factory(RecordingFactory);
    ob_logger *logger = ob_logger_get("EncryptedFile");
    ASSERT_NE(logger, nullptr);
    auto *self = reinterpret_cast<RecordingLogger *>(logger);
    errno = ENOKEY;
    ob_log(logger, OB_LOG_CRITICAL, "sector %d of %s", 7, "a.qelvox");
    EXPECT_EQ(errno, ENOKEY);
    errno = 0;
    ob_log(logger, OB_LOG_NOTICE, "%s", "plain");
    EXPECT_EQ(errno, 0);
    ASSERT_EQ(self->lines.size(), 2u);
    EXPECT_EQ(self->lines[0], std::make_pair(static_cast<int>(OB_LOG_CRITICAL), std::string("sector 7 of a.qelvox")));
    EXPECT_EQ(self->lines[1], std::make_pair(static_cast<int>(OB_LOG_NOTICE), std::string("plain")));
    ob_logger_release(logger);
}

// A printf-style wrapper, so the call below has its format checked and ob_logv gets a real
// va_list.
__attribute__((format(printf, 2, 3)))
void LogThroughLogv(ob_logger *logger, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    ob_logv(logger, OB_LOG_INFO, format, arguments);
    va_end(arguments);
}

TEST_F(Logger, LogvForwardsItsArguments)
{
    ob_logger_set_factory(RecordingFactory);
    ob_logger *logger = ob_logger_get("X");
    LogThroughLogv(logger, "%d-%s", 42, "v");
    auto *self = reinterpret_cast<RecordingLogger *>(logger);
    ASSERT_EQ(self->lines.size(), 1u);
    EXPECT_EQ(self->lines[0].second, "42-v");
    ob_logger_release(logger);
}

// 8 threads × 500 messages must give 4000 lines with no overlap; a lost line would also show a
// missing lock.
TEST_F(Logger, OneLoggerSerialisesItsMessages)
{
    ob_logger_set_factory(RecordingFactory);
    ob_logger *logger = ob_logger_get("Busy");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([logger, t] {
            for (int i = 0; i < 500; i++) ob_log(logger, OB_LOG_DEBUG, "thread %d message %d", t, i);
        });
    for (auto &thread : threads) thread.join();
    auto *self = reinterpret_cast<RecordingLogger *>(logger);
    EXPECT_FALSE(self->overlapped);
    EXPECT_EQ(self->lines.size(), 8u * 500u);
    ob_logger_release(logger);
}

// This file's category: fetched once, by whichever thread logs first.
OB_LOG_CATEGORY("RacingCategory")

TEST_F(Logger, CategoryIsFetchedOnceWhenThreadsRace)
{
    static bool ran = false;
    if (ran) GTEST_SKIP() << "a category is fetched once per process";
    ran = true;
    ob_logger_set_factory(RecordingFactory);
    // Holds every thread until all 16 exist, so their first OB_LOGGER() calls race.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++)
        threads.emplace_back([&go, t] {
            while (!go) std::this_thread::yield();
            ob_log(OB_LOGGER(), OB_LOG_INFO, "first message of thread %d", t);
        });
    go = true;
    for (auto &thread : threads) thread.join();
    // One factory call for 16 racing threads, every message reaching that one logger, and
    // OB_LOGGER() still returning it afterwards.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]->category, "RacingCategory");
    EXPECT_EQ(created[0]->lines.size(), 16u);
    EXPECT_EQ(OB_LOGGER(), &created[0]->base);
    // Category loggers live until the process ends; this one is left in place deliberately.
}

} // namespace
