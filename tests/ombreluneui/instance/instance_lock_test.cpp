// The single-instance lock across real processes, and the viewing start built on it: one holder at
// a time, the lock gone with its holder however it ends, and a later start that hands its path over
// or, when the holder has vanished, serves itself.
#include "InstanceLock.h"
#include "OpenFileChannel.h"
#include "channel_process.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vexmor::obpyx::test {
namespace {

std::string Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp ? tmp : "/tmp";
}

std::string FreshLockPath(const std::string& name) {
    const std::string path = Sandbox() + "/" + name;
    ::unlink(path.c_str());
    return path;
}

TEST(InstanceLockTest, OneHolderAtATimeWithinOneProcess) {
    const std::string path = FreshLockPath("inproc.lock");
    auto first = std::make_unique<InstanceLock>(wxString::FromUTF8(path));
    EXPECT_FALSE(first->IsAnotherRunning());
    EXPECT_TRUE(first->IsHeld());
    EXPECT_FALSE(first->IsAnotherRunning()) << "asking again keeps the lock";

    InstanceLock second{wxString::FromUTF8(path)};
    EXPECT_TRUE(second.IsAnotherRunning());
    EXPECT_FALSE(second.IsHeld());
    first.reset();
    EXPECT_FALSE(second.IsAnotherRunning()) << "a later question notices the holder has gone";
    EXPECT_TRUE(second.IsHeld());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Without a usable lock file no other instance is reported and none is held; nothing blocks.
TEST(InstanceLockTest, UnusableLockFileIsReportedAsNotHeld) {
    const std::string dir = Sandbox();
    const std::string fifo = dir + "/fifo.lock";
    const std::string link = dir + "/link.lock";
    const std::string folder = dir + "/folder.lock";
    ::unlink(fifo.c_str());
    ::unlink(link.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir + "/elsewhere").c_str(), link.c_str()), 0);
    ::mkdir(folder.c_str(), 0700);
    for (const std::string& path : {dir + "/missing/dir.lock", fifo, link, folder}) {
        SCOPED_TRACE(path);
        InstanceLock lock{wxString::FromUTF8(path)};
        EXPECT_FALSE(lock.IsAnotherRunning());
        EXPECT_FALSE(lock.IsHeld());
    }
    EXPECT_NE(::access((dir + "/elsewhere").c_str(), F_OK), 0) << "the link was followed";
}

TEST(InstanceLockTest, DefaultPathIsNamedAfterTheProgramAndUserInHome) {
    const wxAppConsole* app = wxAppConsole::GetInstance();
    ASSERT_NE(app, nullptr);
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const wxString expected = wxString::FromUTF8(home) + "/" + app->GetAppName() + "-" + wxGetUserId();
    EXPECT_EQ(InstanceLock::DefaultPath(), expected);
    InstanceLock lock;
    EXPECT_FALSE(lock.IsAnotherRunning());
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_EQ(lock.Path(), expected);
    EXPECT_EQ(::access(expected.utf8_string().c_str(), F_OK), 0);
}

TEST(InstanceLockTest, SimultaneousStartsHaveExactlyOneHolder) {
    const std::string path = FreshLockPath("race.lock");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<ChildProcess>> starts;
        for (int i = 0; i < 8; ++i)
            starts.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{OB_CHANNEL_HELPER, "lock", path}, true));
        int held = 0, busy = 0;
        for (auto& start : starts) {
            const std::string answer = start->ReadLine();
            held += answer == "held";
            busy += answer == "busy";
        }
        EXPECT_EQ(held, 1);
        EXPECT_EQ(busy, 7);
        for (auto& start : starts) start->CloseStdin();
        for (auto& start : starts) EXPECT_EQ(start->Wait(), 0);
    }
}

TEST(InstanceLockTest, LockIsReleasedWhenTheHolderIsKilled) {
    const std::string path = FreshLockPath("killed.lock");
    ChildProcess holder({OB_CHANNEL_HELPER, "lock", path}, true);
    ASSERT_EQ(holder.ReadLine(), "held");
    {
        ChildProcess next({OB_CHANNEL_HELPER, "lock", path});
        EXPECT_EQ(next.ReadLine(), "busy");
    }
    holder.Kill();
    ChildProcess next({OB_CHANNEL_HELPER, "lock", path}, true);
    EXPECT_EQ(next.ReadLine(), "held");
}

// A program the holder starts (the default application opening a viewing copy) does not inherit
// the lock: it is free as soon as the holder ends.
TEST(InstanceLockTest, StartedProgramsDoNotKeepTheLock) {
    const std::string path = FreshLockPath("spawn.lock");
    ChildProcess holder({OB_CHANNEL_HELPER, "lock-spawn", path});
    ASSERT_EQ(holder.ReadLine(), "held");
    const std::string spawned = holder.ReadLine();
    ASSERT_EQ(spawned.rfind("spawned ", 0), 0u);
    const pid_t sleeper = std::stoi(spawned.substr(8));
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_EQ(::kill(sleeper, 0), 0) << "the started program should still run";
    ChildProcess next({OB_CHANNEL_HELPER, "lock", path}, true);
    EXPECT_EQ(next.ReadLine(), "held");
    ::kill(sleeper, SIGKILL);
}

TEST(ViewingStartTest, SecondStartHandsItsPathOverAndTheNextServesAfterAKill) {
    const std::string path = FreshLockPath("view.lock");
    const std::string socket = OpenFileServicePath().utf8_string();
    ChildProcess first({OB_CHANNEL_HELPER, "view", path, "/srv/first.qelvox"}, true);
    ASSERT_EQ(first.ReadLine(), "viewing");
    ASSERT_EQ(first.ReadLine(), "request /srv/first.qelvox");
    {
        ChildProcess second({OB_CHANNEL_HELPER, "view", path, "/srv/second.qelvox"});
        EXPECT_EQ(second.ReadAll(), std::vector<std::string>{"handed-over"});
        EXPECT_EQ(second.Wait(), 0);
    }
    EXPECT_EQ(first.ReadLine(), "request /srv/second.qelvox");

    // Killed, the first leaves its socket file behind; the next start takes the lock and replaces it.
    first.Kill();
    EXPECT_EQ(::access(socket.c_str(), F_OK), 0);
    ChildProcess third({OB_CHANNEL_HELPER, "view", path, "/srv/third.qelvox"}, true);
    EXPECT_EQ(third.ReadLine(), "viewing");
    EXPECT_EQ(third.ReadLine(), "request /srv/third.qelvox");
    ChildProcess fourth({OB_CHANNEL_HELPER, "view", path, "/srv/fourth.qelvox"});
    EXPECT_EQ(fourth.ReadAll(), std::vector<std::string>{"handed-over"});
    EXPECT_EQ(third.ReadLine(), "request /srv/fourth.qelvox");
    third.CloseStdin();
    EXPECT_EQ(third.Wait(), 0);
    EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "the holder removes its socket when it ends";
}

// The holder vanishes while a new start is trying to reach it: the new start becomes the viewing
// instance itself instead of failing.
TEST(ViewingStartTest, StartBecomesTheViewingInstanceWhenTheHolderVanishes) {
    const std::string path = FreshLockPath("vanish.lock");
    ChildProcess holder({OB_CHANNEL_HELPER, "lock", path}, true);  // holds the lock, never serves
    ASSERT_EQ(holder.ReadLine(), "held");
    ChildProcess start({OB_CHANNEL_HELPER, "view", path, "/srv/mine.qelvox"}, true);
    PumpEvents(500);
    holder.Kill();
    EXPECT_EQ(start.ReadLine(15000), "viewing");
    EXPECT_EQ(start.ReadLine(), "request /srv/mine.qelvox");
    ChildProcess later({OB_CHANNEL_HELPER, "view", path, "/srv/later.qelvox"});
    EXPECT_EQ(later.ReadAll(), std::vector<std::string>{"handed-over"});
    EXPECT_EQ(start.ReadLine(), "request /srv/later.qelvox");
}

}  // namespace
}  // namespace vexmor::obpyx::test
