/*
 * Keeps one worker thread and a queue of waiting requests, driven from the GUI thread. A listener
 * task marks the worker taken and runs on the thread. It then posts back through events, where the
 * thread is joined, the completion runs, and StartNext works through the queue until a request
 * takes the worker again.
 */
#include "BackgroundWork.h"

#include "ob_logger.h"

#include <exception>

OB_LOG_CATEGORY("UI Controller")

namespace vexmor::obpyx {

BackgroundWork::BackgroundWork(wxEvtHandler& events, const std::atomic<bool>& stopRequested, Guard guarded)
    : events(events), stopRequested(stopRequested), guarded(std::move(guarded)) {}

BackgroundWork::~BackgroundWork() {
    Join();
}

void BackgroundWork::Join() {
    if (thread.joinable()) thread.join();
}

void BackgroundWork::StartThread(std::function<void()> body) {
    Join();
    thread = std::thread(std::move(body));
}

void BackgroundWork::StartListenerTask(std::function<void()> task, std::function<void()> done) {
    // Set before the thread exists, so requests arriving meanwhile are queued; cleared again if
    // the thread cannot start.
    listenerTaskRunning = true;
    try {
        StartThread([this, task = std::move(task), done = std::move(done)] {
            try {
                task();
            } catch (const std::exception& error) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file task failed: %s", error.what());
            } catch (...) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file task failed.");
            }
            events.CallAfter([this, done] {
                Join();
                listenerTaskRunning = false;
                guarded("temp file task", done);
                guarded("queued request", [&] { StartNext(); });
            });
        });
    } catch (...) {
        listenerTaskRunning = false;
        throw;
    }
}

void BackgroundWork::RunOrQueue(std::function<void()> action) {
    // A non-empty queue also queues the action, so it cannot overtake requests already waiting.
    if (IsBusy() || !pending.empty()) {
        pending.push_back(std::move(action));
        return;
    }
    action();
}

void BackgroundWork::QueueFirst(std::function<void()> action) {
    pending.push_front(std::move(action));
}

void BackgroundWork::StartNext() {
    // A request started here may call StartNext again; that inner call returns at once and this
    // loop takes up the rest.
    if (starting) return;
    starting = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{starting};
    while (!IsBusy() && !pending.empty() && !stopRequested.load()) {
        std::function<void()> action = std::move(pending.front());
        pending.pop_front();
        guarded("queued request", action);
    }
}

}  // namespace vexmor::obpyx
