#include "TerminationSignals.h"

#include "ob_logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>

OB_LOG_CATEGORY("UI")

namespace vexmor::obpyx {
namespace {

// Write end of the pipe, -1 while no reader listens. Read by the signal handler.
std::atomic<int> gSignalFd{-1};
// Handlers running now, on any thread: the pipe is closed only once none is left that may still
// write to it.
std::atomic<int> gHandlersRunning{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr char kSignalByte = 'S';
constexpr char kStopByte = 'Q';

extern "C" void OnTerminationSignal(int) {
    const int savedErrno = errno;
    // Counted before the descriptor is read: whoever closes the pipe first withdraws the
    // descriptor and then waits for the count to fall to zero, so a handler that read a
    // descriptor has written before it is closed.
    gHandlersRunning.fetch_add(1);
    const int fd = gSignalFd.load();
    if (fd >= 0) {
        const char byte = kSignalByte;
        ssize_t ignored = ::write(fd, &byte, 1);
        (void)ignored;
    }
    gHandlersRunning.fetch_sub(1);
    errno = savedErrno;
}

sigset_t SignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals) sigaddset(&set, signal);
    return set;
}

}  // namespace

void TerminationSignals::HoldBack() {
    const sigset_t set = SignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot watch for termination signals (%d).", errno);
        // Without the pipe the signals keep their default effect.
        const sigset_t set = SignalSet();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    // A full pipe must never block the handler; one pending byte is enough to end the program.
    ::fcntl(writeFd_, F_SETFL, ::fcntl(writeFd_, F_GETFL) | O_NONBLOCK);
    gSignalFd.store(writeFd_);
    reader_ = std::thread([this] { Read(); });

    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    const sigset_t set = SignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TerminationSignals::~TerminationSignals() {
    if (readFd_ < 0) return;
    gSignalFd.store(-1);
    // The end has begun (the last scan of the observed copies follows, which a stuck network
    // file system may hang): from now on a termination signal ends the process at once, as it
    // does by default. Copies whose changes are not written back keep their records and are
    // found by the next start.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    const char byte = kStopByte;
    // The write end is non-blocking; on a full pipe the reader has bytes to wake up for anyway.
    ssize_t ignored = ::write(writeFd_, &byte, 1);
    (void)ignored;
    if (reader_.joinable()) reader_.join();
    // A handler that began before the default came back may still be about to write: the write
    // end is closed only after it, never while a handler may use it (a descriptor of the same
    // number opened later would get its byte).
    while (gHandlersRunning.load() != 0) std::this_thread::yield();
    ::close(writeFd_);
    ::close(readFd_);
}

void TerminationSignals::Read() {
    try {
        ReadLoop();
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Termination signals are no longer watched: %s", error.what());
    }
}

void TerminationSignals::ReadLoop() {
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(readFd_, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || byte == kStopByte) return;
        if (gSignalFd.load() < 0) return;
        events_.CallAfter([this] {
            try {
                ob_log(OB_LOGGER(), OB_LOG_INFO, "Termination signal received, ending.");
                onSignal_();
            } catch (const std::exception& error) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "Ending on a signal failed: %s", error.what());
            }
        });
    }
}

}  // namespace vexmor::obpyx
