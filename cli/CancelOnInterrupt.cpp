/*
 * A file-scope flag links the two halves: the handler installed by the constructor sets it, and
 * the function returned by Progress reads it. The destructor puts back only the dispositions the
 * constructor actually replaced.
 */
#include "CancelOnInterrupt.h"

#include <cstring>

namespace vexmor::obpyx {

namespace {

const int cancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t interruptRequested = 0;

void NoteInterrupt(int)
{
    interruptRequested = 1;
}

}  // namespace

CancelOnInterrupt::CancelOnInterrupt()
{
    // Cleared first, so that an interrupt noted while an earlier object was alive does not cancel
    // this object's operation.
    interruptRequested = 0;
    for (int i = 0; i < signalCount; ++i) {
        installed[i] = false;
        // A signal whose disposition cannot be read, or that was ignored, is left untouched and
        // stays unmarked, so the destructor skips it.
        if (sigaction(cancelSignals[i], nullptr, &previous[i]) != 0 ||
            previous[i].sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = NoteInterrupt;
        sigemptyset(&action.sa_mask);
        // SA_RESTART makes slow system calls cut short by the signal resume rather than fail with
        // EINTR.
        action.sa_flags = SA_RESTART;
        installed[i] = sigaction(cancelSignals[i], &action, nullptr) == 0;
    }
}

CancelOnInterrupt::~CancelOnInterrupt()
{
    for (int i = 0; i < signalCount; ++i) {
        if (installed[i]) {
            sigaction(cancelSignals[i], &previous[i], nullptr);
        }
    }
}

std::optional<std::function<bool(float)>> CancelOnInterrupt::Progress() const
{
    return std::function<bool(float)>([](float) { return interruptRequested != 0; });
}

}  // namespace vexmor::obpyx
