// Helper process for the 'open file' channel and single-instance lock tests. Prints one status
// line per step on standard output and flushes it, so the test can follow it.
//
//   channel_helper lock LOCKFILE           takes the lock: "held", "busy" or "unavailable"; a holder
//                                          keeps it until standard input closes
//   channel_helper lock-spawn LOCKFILE     takes the lock, starts "sleep 30" and exits at once
//   channel_helper send PATH...            one OpenFileClient, one SendPath per PATH:
//                                          "connected"/"connect-failed", then "sent"/"send-failed"
//   channel_helper wxsend PATH             wx's own wxTCPClient sends PATH: "sent" or "failed"
//   channel_helper view LOCKFILE PATH      the viewing start: hands PATH to the running instance
//                                          ("handed-over") or becomes it ("viewing"), then serves
//                                          and prints "request <path>" per request until standard
//                                          input closes
#include "InstanceLock.h"
#include "OpenFileChannel.h"
#include "OpenFileChannelFactory.h"
#include "OpenFileServer.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/sckipc.h>
#include <wx/timer.h>

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <unistd.h>

extern char** environ;

using namespace vexmor::obpyx;

namespace {

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void WaitForStdinEof() {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
}

class Recorder : public IObserver<Subject> {
public:
    void Notify(Subject subject, const std::vector<std::string>& args) override {
        if (subject == Subject::OpenFileRequest && args.size() == 1) Say("request " + args[0]);
        else Say("unexpected notification");
    }
};

// Runs the event loop until standard input closes.
int Serve(IOpenFileServer& server) {
    Recorder recorder;
    server.AddObserver(&recorder);
    wxConsoleEventLoop loop;
    wxEventLoopActivator activate(&loop);
    wxTimer poller;
    poller.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        struct pollfd p {0, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            char buf[64];
            if (::read(0, buf, sizeof buf) <= 0) loop.Exit(0);
        }
    });
    poller.Start(50);
    loop.Run();
    server.RemoveObserver(&recorder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    wxInitializer init(argc, argv);
    if (!init.IsOk() || argc < 3) return 2;
    const std::string mode = argv[1];

    if (mode == "lock" || mode == "lock-spawn") {
        InstanceLock lock(wxString::FromUTF8(argv[2]));
        const bool busy = lock.IsAnotherRunning();
        Say(busy ? "busy" : lock.IsHeld() ? "held" : "unavailable");
        if (mode == "lock-spawn" && lock.IsHeld()) {
            pid_t pid;
            char sleepName[] = "sleep";
            char seconds[] = "30";
            char* args[] = {sleepName, seconds, nullptr};
            if (posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) != 0) return 1;
            Say("spawned " + std::to_string(pid));
            return 0;
        }
        if (lock.IsHeld()) WaitForStdinEof();
        return 0;
    }

    if (mode == "send") {
        OpenFileChannelFactory factory;
        auto client = factory.CreateClient();
        if (!client->Connect()) {
            Say("connect-failed");
            return 1;
        }
        Say("connected");
        int rc = 0;
        for (int i = 2; i < argc; ++i) {
            const bool sent = client->SendPath(wxString::FromUTF8(argv[i]));
            Say(sent ? "sent" : "send-failed");
            if (!sent) rc = 1;
        }
        return rc;
    }

    if (mode == "wxsend") {
        wxTCPClient client;
        wxConnectionBase* connection = client.MakeConnection(kOpenFileHost, OpenFileServicePath(), kOpenFileTopic);
        if (connection == nullptr) {
            Say("failed");
            return 1;
        }
        const bool sent = connection->Execute(wxString::FromUTF8(argv[2]));
        connection->Disconnect();
        delete connection;
        Say(sent ? "sent" : "failed");
        return sent ? 0 : 1;
    }

    if (mode == "view" && argc >= 4) {
        // The viewing start as the desktop program makes it.
        InstanceLock lock(wxString::FromUTF8(argv[2]));
        OpenFileChannelFactory factory;
        if (lock.IsAnotherRunning()) {
            auto client = factory.CreateClient();
            if (client->Connect() && client->SendPath(wxString::FromUTF8(argv[3]))) {
                Say("handed-over");
                return 0;
            }
            if (lock.IsAnotherRunning() || !lock.IsHeld()) {
                Say("failed");
                return 1;
            }
        }
        if (!lock.IsHeld()) {
            Say("unavailable");
            return 1;
        }
        auto server = factory.CreateServer();
        if (!server->Start()) {
            Say("listen-failed");
            return 1;
        }
        Say("viewing");
        Say("request " + std::string(argv[3]));
        return Serve(*server);
    }
    return 2;
}
