// Ends the program on SIGTERM, SIGINT and SIGHUP (a logout) the way Quit does, so that the normal
// end runs: the worker is stopped and joined, the observed copies get their last scan and the
// lock and the socket are released. A second signal once that end has begun ends the process at
// once. The signal handler only writes one byte into a pipe; a small
// thread reads it and queues the reaction to the GUI thread's event loop.
#pragma once

#include <wx/event.h>

#include <functional>
#include <thread>

namespace vexmor::obpyx {

class TerminationSignals {
public:
    // Holds the three signals back from the calling thread and every thread it starts later,
    // until a TerminationSignals object watches them; a signal that arrives in between waits and
    // is then handled. Called first thing in main.
    static void HoldBack();

    // onSignal runs on the GUI thread, inside the event loop, once per signal received. Lets
    // the signals through to the calling thread again.
    explicit TerminationSignals(std::function<void()> onSignal);
    // Stops the reader and gives the signals back their default effect: a signal that comes
    // once the end has begun (during the last scan, which may hang) ends the process at once.
    // The pipe is closed once no handler can write to it any more.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    bool IsActive() const { return readFd_ >= 0; }

private:
    void Read();
    void ReadLoop();

    std::function<void()> onSignal_;
    wxEvtHandler events_;
    int readFd_ = -1;
    int writeFd_ = -1;
    std::thread reader_;
};

}  // namespace vexmor::obpyx
