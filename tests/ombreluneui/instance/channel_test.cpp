// The 'open file' channel: an OpenFileServer in this test program's real event loop, reached by
// other processes — the program's own client, wx's own IPC client, and a raw client that speaks
// the bytes and misbehaves — and the client's own timeouts.
#include "OpenFileChannel.h"
#include "OpenFileClient.h"
#include "OpenFileServer.h"
#include "channel_process.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>
#include <wx/filename.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vexmor::obpyx::test {
namespace {

std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

std::string ServicePath() { return OpenFileServicePath().utf8_string(); }

class Recorder : public IObserver<Subject> {
public:
    void Notify(Subject subject, const std::vector<std::string>& args) override {
        EXPECT_EQ(subject, Subject::OpenFileRequest);
        EXPECT_EQ(args.size(), 1u);
        if (!args.empty()) paths.push_back(args[0]);
    }
    std::vector<std::string> paths;
};

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start());
        server.AddObserver(&recorder);
    }
    void TearDown() override { server.RemoveObserver(&recorder); }

    // Runs the raw client with steps and returns its output lines.
    std::vector<std::string> Raw(const std::vector<std::string>& steps) {
        std::vector<std::string> argv{Python(), OB_RAW_CLIENT, ServicePath()};
        argv.insert(argv.end(), steps.begin(), steps.end());
        ChildProcess child(argv);
        std::vector<std::string> lines = child.ReadAll(20000);
        child.Wait();
        return lines;
    }

    // Sends one path with the program's own client in another process; true when it was sent.
    bool Send(const std::string& path) {
        ChildProcess child({OB_CHANNEL_HELPER, "send", path});
        const std::vector<std::string> lines = child.ReadAll();
        return child.Wait() == 0 && lines == std::vector<std::string>{"connected", "sent"};
    }

    bool Received(const std::string& path, int timeoutMs = 60000) {
        return PumpUntil([&] {
            for (const auto& p : recorder.paths) if (p == path) return true;
            return false;
        }, timeoutMs);
    }

    OpenFileServer server;
    Recorder recorder;
};

TEST_F(ChannelTest, PathsFromAnotherProcessArriveInOrderAndTheConnectionIsReleased) {
    ChildProcess child({OB_CHANNEL_HELPER, "send", "/srv/one.qelvox", "/srv/Zwei Dateien/drei ä.qelvox"});
    EXPECT_EQ(child.ReadAll(), (std::vector<std::string>{"connected", "sent", "sent"}));
    EXPECT_EQ(child.Wait(), 0);
    ASSERT_TRUE(Received("/srv/Zwei Dateien/drei ä.qelvox"));
    EXPECT_EQ(recorder.paths, (std::vector<std::string>{"/srv/one.qelvox", "/srv/Zwei Dateien/drei ä.qelvox"}));
    EXPECT_TRUE(PumpUntil([&] { return server.ConnectionCount() == 0; }));
}

TEST_F(ChannelTest, WxsOwnClientIsUnderstood) {
    ChildProcess child({OB_CHANNEL_HELPER, "wxsend", "/srv/from wx.qelvox"});
    EXPECT_EQ(child.ReadAll(), std::vector<std::string>{"sent"});
    EXPECT_TRUE(Received("/srv/from wx.qelvox"));
}

TEST_F(ChannelTest, WrongTopicIsRefused) {
    EXPECT_EQ(Raw({"connect", "hello", "Other", "waiteof", "3"}),
              (std::vector<std::string>{"connected", "refused", "eof"}));
    EXPECT_EQ(Raw({"connect", "hello", "OpenFile", "bye"}),
              (std::vector<std::string>{"connected", "accepted", "bye"}));
    EXPECT_TRUE(recorder.paths.empty());
}

// Each request is refused without a notification; the server goes on serving the next client.
TEST_F(ChannelTest, BadRequestsAreRefused) {
    const std::string longest = "/" + std::string(PATH_MAX - 2, 'a');  // with its zero: PATH_MAX bytes
    struct Case {
        const char* name;
        std::vector<std::string> steps;
    };
    const std::vector<Case> cases = {
        {"relative path", {"exec", "relative/file.qelvox"}},
        {"empty path", {"exec", ""}},
        {"path one byte over PATH_MAX", {"longpath", std::to_string(PATH_MAX)}},
        {"path far over PATH_MAX", {"longpath", "100000"}},
        {"invalid UTF-8", {"execbytes", "2f74ff6d7000", "17"}},
        {"zero inside", {"execbytes", "2f610062002f6300", "17"}},
        {"no terminating zero", {"execbytes", "2f6162", "17"}},
        {"other format", {"execbytes", "2f61626300", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps{"connect", "hello", "OpenFile"};
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        steps.insert(steps.end(), {"bye", "waiteof", "3"});
        const std::vector<std::string> lines = Raw(steps);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "accepted");
        PumpEvents(100);
        EXPECT_TRUE(recorder.paths.empty());
        recorder.paths.clear();
    }
    // The longest path that fits passes; the server still serves.
    const std::vector<std::string> lines = Raw({"connect", "hello", "OpenFile", "exec", longest, "bye"});
    EXPECT_TRUE(Received(longest));
    EXPECT_TRUE(Send("/srv/after.qelvox"));
    EXPECT_TRUE(Received("/srv/after.qelvox"));
    EXPECT_TRUE(PumpUntil([&] { return server.ConnectionCount() == 0; }));
}

// A client that connects and says nothing (or half a message) neither holds up the event loop nor
// keeps its socket: another client's path arrives at once, the silent one is dropped.
TEST_F(ChannelTest, SilentClientDoesNotFreezeTheServer) {
    for (const char* opening : {"ready", "halfhello"}) {
        SCOPED_TRACE(opening);
        recorder.paths.clear();
        ChildProcess silent({Python(), OB_RAW_CLIENT, ServicePath(), "connect", opening, "ready", "waiteof", "10"});
        ASSERT_EQ(silent.ReadLine(), "connected");
        ASSERT_NE(silent.ReadLine(), "");
        ASSERT_EQ(silent.ReadLine(), "ready");
        PumpEvents(100);
        // Timed from the other client's connect: well within the silent one's drop.
        ChildProcess other({Python(), OB_RAW_CLIENT, ServicePath(), "connect", "hello", "OpenFile", "exec",
                            "/srv/while silent.qelvox", "bye"});
        ASSERT_EQ(other.ReadLine(), "connected");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(other.ReadLine(), "accepted");
        EXPECT_TRUE(Received("/srv/while silent.qelvox", 1500));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        other.Wait();
        // Dropped after the topic-exchange timeout, before its own 10 s (counted from before
        // waited) run out.
        const auto waited = std::chrono::steady_clock::now();
        EXPECT_EQ(silent.ReadLine(10000), "eof");
        EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::milliseconds(9500));
        silent.Wait();
    }
}

// A connection stays until its own disconnect: a later client does not cut off an earlier one
// that has not sent its path yet.
TEST_F(ChannelTest, EachConnectionIsKeptUntilItsOwnDisconnect) {
    ChildProcess early({Python(), OB_RAW_CLIENT, ServicePath(), "connect", "hello", "OpenFile", "ready", "sleep", "1",
                        "exec", "/srv/early.qelvox", "bye"});
    ASSERT_EQ(early.ReadLine(), "connected");
    ASSERT_EQ(early.ReadLine(), "accepted");
    ASSERT_EQ(early.ReadLine(), "ready");
    EXPECT_TRUE(Send("/srv/late.qelvox"));
    EXPECT_TRUE(Received("/srv/late.qelvox"));
    EXPECT_TRUE(Received("/srv/early.qelvox"));
    // Which path comes first depends on how fast the later client starts; both must arrive.
    std::vector<std::string> paths = recorder.paths;
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/srv/early.qelvox", "/srv/late.qelvox"}));
    early.Wait();
    EXPECT_TRUE(PumpUntil([&] { return server.ConnectionCount() == 0; }));
}

// An observer that runs a nested event loop (a message box) while further paths arrive hears them
// one at a time, in order, after it has returned.
TEST_F(ChannelTest, PathsArrivingDuringANestedEventLoopWaitTheirTurn) {
    class NestingObserver : public IObserver<Subject> {
    public:
        explicit NestingObserver(Recorder& recorder) : recorder_(recorder) {}
        void Notify(Subject, const std::vector<std::string>& args) override {
            ++depth_;
            if (depth_ > 1) nested = true;
            if (args.size() == 1 && args[0] == "/srv/first.qelvox") {
                ChildProcess second({OB_CHANNEL_HELPER, "send", "/srv/second.qelvox", "/srv/third.qelvox"});
                secondSent = second.Wait() == 0;  // pumps events while it waits
                PumpEvents(200);
                heardDuringFirst = recorder_.paths.size();
            }
            --depth_;
        }
        bool nested = false;
        bool secondSent = false;
        size_t heardDuringFirst = 0;

    private:
        Recorder& recorder_;
        int depth_ = 0;
    };
    NestingObserver nesting(recorder);
    server.AddObserver(&nesting);
    EXPECT_TRUE(Send("/srv/first.qelvox"));
    ASSERT_TRUE(Received("/srv/third.qelvox"));
    server.RemoveObserver(&nesting);
    EXPECT_TRUE(nesting.secondSent);
    EXPECT_FALSE(nesting.nested);
    EXPECT_EQ(nesting.heardDuringFirst, 1u);
    EXPECT_EQ(recorder.paths,
              (std::vector<std::string>{"/srv/first.qelvox", "/srv/second.qelvox", "/srv/third.qelvox"}));
    EXPECT_TRUE(PumpUntil([&] { return server.ConnectionCount() == 0; }));
}

// An observer may destroy the server while it hears a path; the rest of that client's messages
// are dropped and nothing touches the destroyed server.
TEST(ChannelServerLifetimeTest, ObserverMayDestroyTheServer) {
    auto server = std::make_unique<OpenFileServer>();
    ASSERT_TRUE(server->Start());
    class Destroyer : public IObserver<Subject> {
    public:
        explicit Destroyer(std::unique_ptr<OpenFileServer>& server) : server_(server) {}
        void Notify(Subject, const std::vector<std::string>& args) override {
            heard.insert(heard.end(), args.begin(), args.end());
            server_.reset();
        }
        std::vector<std::string> heard;

    private:
        std::unique_ptr<OpenFileServer>& server_;
    };
    Destroyer destroyer(server);
    server->AddObserver(&destroyer);
    ChildProcess client({OB_CHANNEL_HELPER, "send", "/srv/a.qelvox", "/srv/b.qelvox"});
    client.Wait();
    EXPECT_TRUE(PumpUntil([&] { return server == nullptr; }));
    PumpEvents(300);
    EXPECT_EQ(destroyer.heard, std::vector<std::string>{"/srv/a.qelvox"});
    EXPECT_NE(::access(ServicePath().c_str(), F_OK), 0) << "the socket file is removed with the server";
}

// The client gives up on a socket that accepts but never answers, and on a missing socket.
TEST(ChannelClientTest, ClientTimesOut) {
    {
        const std::string mute =
            "import socket,sys,time\n"
            "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(5); print('listening',flush=True)\n"
            "c,_=s.accept(); time.sleep(30)\n";
        ChildProcess server({Python(), "-c", mute, ServicePath()});
        ASSERT_EQ(server.ReadLine(), "listening");
        OpenFileClient client;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Connect());
        const auto took = std::chrono::steady_clock::now() - start;
        // Well before the mute server's 30 s, on a loaded machine too.
        EXPECT_LT(took, kClientTimeout + std::chrono::seconds(15));
        EXPECT_FALSE(client.SendPath("/srv/x.qelvox"));
        server.Kill();
        ::unlink(ServicePath().c_str());
    }
    {
        OpenFileClient client;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.Connect());
        EXPECT_LT(std::chrono::steady_clock::now() - start, kClientTimeout + std::chrono::seconds(15));
    }
}

// Runs the calling test with the temporary folder set to a fresh folder under /tmp with mode
// mode, and XDG_RUNTIME_DIR unset, so the socket goes into "obpyx-<uid>" in that folder.
class SharedTemporaryFolder {
public:
    explicit SharedTemporaryFolder(mode_t mode) {
        char dirTemplate[] = "/tmp/ob-channel-XXXXXX";
        if (::mkdtemp(dirTemplate) != nullptr) dir = dirTemplate;
        if (!dir.empty()) ::chmod(dir.c_str(), mode);
        Save("TMPDIR", savedTmp, hadTmp);
        Save("XDG_RUNTIME_DIR", savedRuntime, hadRuntime);
        Save("XDG_CACHE_HOME", savedCache, hadCache);
        ::setenv("TMPDIR", dir.c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        // A cache home of this test's own, for the folder the socket falls back to.
        SetCacheHome(dir + "/cache");
    }
    ~SharedTemporaryFolder() {
        Restore("TMPDIR", savedTmp, hadTmp);
        Restore("XDG_RUNTIME_DIR", savedRuntime, hadRuntime);
        Restore("XDG_CACHE_HOME", savedCache, hadCache);
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    std::string OwnFolder() const { return dir + "/obpyx-" + std::to_string(::geteuid()); }
    // The folder of the user's own under the cache home, where the socket goes when the one under
    // the temporary folder cannot be used.
    std::string FallbackFolder() const { return cacheHome + "/obpyx-socket"; }
    void SetCacheHome(const std::string& folder) {
        cacheHome = folder;
        ::mkdir(cacheHome.c_str(), 0700);
        ::setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
    }

    std::string dir;

private:
    static void Save(const char* name, std::string& value, bool& had) {
        const char* old = std::getenv(name);
        had = old != nullptr;
        value = had ? old : "";
    }
    static void Restore(const char* name, const std::string& value, bool had) {
        if (had) ::setenv(name, value.c_str(), 1);
        else ::unsetenv(name);
    }
    std::string savedTmp, savedRuntime, savedCache;
    bool hadTmp = false, hadRuntime = false, hadCache = false;
    std::string cacheHome;
};

bool CanActAsAnotherUser() {
    return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::access("/usr/bin/python3", X_OK) == 0;
}

const std::vector<std::string> kAsNobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

// The socket lives in a folder of the user's own: XDG_RUNTIME_DIR when it is a private folder of
// the user, else "obpyx-<uid>" in the temporary folder, made 0700.
TEST(ChannelFolderTest, SocketLivesInAFolderOfTheUsersOwn) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr) << "the test runner sets a private XDG_RUNTIME_DIR";
    EXPECT_EQ(ServicePath(), std::string(runtime) + "/ObPyx_OpenFile_Service");

    SharedTemporaryFolder shared(01777);
    EXPECT_EQ(ServicePath(), shared.OwnFolder() + "/ObPyx_OpenFile_Service");
    struct stat st {};
    ASSERT_EQ(::lstat(shared.OwnFolder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // One of ours that was opened up is made private again.
    ASSERT_EQ(::chmod(shared.OwnFolder().c_str(), 0777), 0);
    EXPECT_EQ(ServicePath(), shared.OwnFolder() + "/ObPyx_OpenFile_Service");
    ASSERT_EQ(::stat(shared.OwnFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A link planted in its place is refused: nothing goes through it; the socket goes into the
    // folder of the user's own under the cache home instead.
    ASSERT_EQ(std::system(("rm -rf '" + shared.OwnFolder() + "'").c_str()), 0);
    ASSERT_EQ(::symlink(shared.dir.c_str(), shared.OwnFolder().c_str()), 0);
    EXPECT_EQ(ServicePath(), shared.FallbackFolder() + "/ObPyx_OpenFile_Service");
    EXPECT_NE(::access((shared.dir + "/ObPyx_OpenFile_Service").c_str(), F_OK), 0);
}

// Whatever stands at "obpyx-<uid>" under the temporary folder when it cannot be used (a plain
// file, a link, another user's folder), the channel serves from a folder of the user's own under
// the cache home, made 0700, where the program's own client finds it; what was planted is left
// as it was, and nothing goes into it.
TEST(ChannelFolderTest, PlantedNameUnderTheTemporaryFolderFallsBackToTheCacheHome) {
    enum class Plant { PlainFile, Link, OtherUsersFolder };
    struct Case {
        Plant plant;
        const char* what;
        SocketFolderProblem::Reason reason;
    } cases[] = {
        {Plant::PlainFile, "a plain file", SocketFolderProblem::Reason::NotAFolder},
        {Plant::Link, "a link to a folder", SocketFolderProblem::Reason::NotAFolder},
        {Plant::OtherUsersFolder, "another user's folder", SocketFolderProblem::Reason::OtherOwner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.plant == Plant::OtherUsersFolder && !CanActAsAnotherUser()) {
            std::printf("skipped: needs root, setpriv and python3 to act as another user\n");
            continue;
        }
        SharedTemporaryFolder shared(01777);
        const std::string elsewhere = shared.dir + "/elsewhere";
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        switch (c.plant) {
        case Plant::PlainFile:
            ASSERT_EQ(std::system(("echo planted > '" + shared.OwnFolder() + "'").c_str()), 0);
            break;
        case Plant::Link: ASSERT_EQ(::symlink(elsewhere.c_str(), shared.OwnFolder().c_str()), 0); break;
        case Plant::OtherUsersFolder: {
            std::vector<std::string> argv = kAsNobody;
            argv.insert(argv.end(), {"/bin/mkdir", "-m", "0777", shared.OwnFolder()});
            ChildProcess planter(argv);
            ASSERT_EQ(planter.Wait(), 0);
            break;
        }
        }
        std::vector<SocketFolderProblem> problems;
        const std::string expected = shared.FallbackFolder() + "/ObPyx_OpenFile_Service";
        EXPECT_EQ(OpenFileServicePath(&problems).utf8_string(), expected);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].folder, shared.OwnFolder());
        EXPECT_EQ(problems[0].reason, c.reason);
        struct stat st {};
        ASSERT_EQ(::lstat(shared.FallbackFolder().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        {
            OpenFileServer server;
            ASSERT_TRUE(server.Start());
            Recorder recorder;
            server.AddObserver(&recorder);
            ChildProcess own({OB_CHANNEL_HELPER, "send", "/srv/handed.qelvox"});
            EXPECT_EQ(own.ReadAll(), (std::vector<std::string>{"connected", "sent"}));
            EXPECT_TRUE(PumpUntil([&] { return recorder.paths == std::vector<std::string>{"/srv/handed.qelvox"}; }));
            server.RemoveObserver(&recorder);
            EXPECT_EQ(::access(expected.c_str(), F_OK), 0);
        }
        EXPECT_NE(::access((shared.OwnFolder() + "/ObPyx_OpenFile_Service").c_str(), F_OK), 0);
        EXPECT_NE(::access((elsewhere + "/ObPyx_OpenFile_Service").c_str(), F_OK), 0);
        if (c.plant == Plant::PlainFile) {
            ASSERT_EQ(::lstat(shared.OwnFolder().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
        }
    }
}

// When no folder can hold the socket, each one tried is named with its reason, by the server
// and by the client alike; nothing is served and nothing reached.
TEST(ChannelFolderTest, WhenNoFolderCanHoldTheSocketEachIsNamedWithItsReason) {
    using Reason = SocketFolderProblem::Reason;
    struct Case {
        const char* what;
        std::function<void(SharedTemporaryFolder&)> spoil;
        Reason fallbackReason;
    } cases[] = {
        {"the fallback is a link", [](SharedTemporaryFolder& shared) {
             ASSERT_EQ(::symlink(shared.dir.c_str(), shared.FallbackFolder().c_str()), 0);
         }, Reason::NotAFolder},
        {"the socket's path under the cache home is too long", [](SharedTemporaryFolder& shared) {
             shared.SetCacheHome(shared.dir + "/" + std::string(100, 'c'));
         }, Reason::PathTooLong},
        {"the cache home may be written by others", [](SharedTemporaryFolder& shared) {
             ASSERT_EQ(::chmod((shared.dir + "/cache").c_str(), 0777), 0);
         }, Reason::OpenToOthers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedTemporaryFolder shared(01777);
        ASSERT_EQ(std::system(("echo planted > '" + shared.OwnFolder() + "'").c_str()), 0);
        c.spoil(shared);
        std::vector<SocketFolderProblem> problems;
        EXPECT_EQ(OpenFileServicePath(&problems), wxString());
        ASSERT_EQ(problems.size(), 2u);
        EXPECT_EQ(problems[0].folder, shared.OwnFolder());
        EXPECT_EQ(problems[0].reason, Reason::NotAFolder);
        EXPECT_EQ(problems[1].folder, shared.FallbackFolder());
        EXPECT_EQ(problems[1].reason, c.fallbackReason);

        OpenFileServer server;
        EXPECT_FALSE(server.Start());
        EXPECT_EQ(server.FolderProblems().size(), 2u);
        OpenFileClient client;
        EXPECT_FALSE(client.Connect());
        EXPECT_EQ(client.FolderProblems().size(), 2u);
        struct stat st {};
        EXPECT_NE(::lstat((shared.dir + "/ObPyx_OpenFile_Service").c_str(), &st), 0);
    }
}

// Another user's process is kept out: first by the private folder, and, should the socket be
// reachable anyway, by the server's check of the peer.
TEST(ChannelOtherUserTest, AnotherUsersConnectionIsRefused) {
    if (!CanActAsAnotherUser()) GTEST_SKIP() << "needs root, setpriv and python3 to act as another user";
    SharedTemporaryFolder shared(0711);
    const std::string script = shared.dir + "/raw_client.py";
    ASSERT_EQ(std::system(("cp '" OB_RAW_CLIENT "' '" + script + "' && chmod 0644 '" + script + "'").c_str()), 0);
    {
        OpenFileServer server;
        ASSERT_TRUE(server.Start());
        Recorder recorder;
        server.AddObserver(&recorder);
        const std::string socketPath = shared.OwnFolder() + "/ObPyx_OpenFile_Service";
        struct stat st {};
        ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        auto asNobody = [&](const std::vector<std::string>& steps) {
            std::vector<std::string> argv = kAsNobody;
            argv.insert(argv.end(), {"/usr/bin/python3", script, socketPath});
            argv.insert(argv.end(), steps.begin(), steps.end());
            ChildProcess child(argv);
            std::vector<std::string> lines = child.ReadAll(15000);
            child.Wait();
            return lines;
        };
        EXPECT_EQ(asNobody({"connect", "hello", "OpenFile", "exec", "/srv/intruder.qelvox", "bye"}),
                  std::vector<std::string>{"connect-refused EACCES"});

        ASSERT_EQ(::chmod(shared.OwnFolder().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);
        const std::vector<std::string> lines =
            asNobody({"connect", "hello", "OpenFile", "exec", "/srv/intruder.qelvox", "bye"});
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "connected");
        EXPECT_EQ(lines[1], "closed");
        PumpEvents(300);
        EXPECT_TRUE(recorder.paths.empty());
        EXPECT_EQ(server.ConnectionCount(), 0u);

        // The user's own client still gets through.
        ChildProcess own({OB_CHANNEL_HELPER, "send", "/srv/own.qelvox"});
        EXPECT_EQ(own.ReadAll(), (std::vector<std::string>{"connected", "sent"}));
        EXPECT_TRUE(PumpUntil([&] { return recorder.paths == std::vector<std::string>{"/srv/own.qelvox"}; }));
        server.RemoveObserver(&recorder);
    }
    EXPECT_NE(::access((shared.OwnFolder() + "/ObPyx_OpenFile_Service").c_str(), F_OK), 0)
        << "socket file left behind";
}

// The client hands nothing to a server that runs as another user, should one sit in the folder.
TEST(ChannelOtherUserTest, ClientRefusesAnotherUsersServer) {
    if (!CanActAsAnotherUser()) GTEST_SKIP() << "needs root, setpriv and python3 to act as another user";
    SharedTemporaryFolder shared(01777);
    ASSERT_EQ(::mkdir(shared.OwnFolder().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.OwnFolder().c_str(), 0777), 0);
    const std::string socketPath = shared.OwnFolder() + "/ObPyx_OpenFile_Service";
    const std::string fake =
        "import os,socket,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); os.chmod(sys.argv[1],0o777); s.listen(5)\n"
        "print('listening',flush=True)\n"
        "c,_=s.accept(); c.settimeout(5)\n"
        "try:\n  data=c.recv(100)\nexcept Exception:\n  data=b''\n"
        "print('heard' if data else 'nothing',flush=True)\n"
        "c.sendall(b'\\x0a') if data else None\n";
    std::vector<std::string> argv = kAsNobody;
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", fake, socketPath});
    ChildProcess server(argv);
    ASSERT_EQ(server.ReadLine(), "listening");
    OpenFileClient client;
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(server.ReadLine(), "nothing");
    server.Kill();
}

}  // namespace
}  // namespace vexmor::obpyx::test
