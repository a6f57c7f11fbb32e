// The Controller's background work: one worker thread, which runs a file or key job or a task of
// the observed-copy listener, and the queue of requests that wait while it is taken. Everything
// here is called on the GUI thread, apart from the bodies it runs on the worker thread; the
// results come back to the GUI thread through the Controller's event handler.
//
// The worker is taken in one of two ways: by a job, from its start until its result has been
// reported (BeginJob / EndJob, which the Controller calls when the result's ProcessingFinished
// arrives), or by a listener task, until its completion has run on the GUI thread.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

namespace vexmor::obpyx {

class BackgroundWork {
public:
    // Runs an action; a std::exception escaping it is logged and shown, where says where.
    using Guard = std::function<void(const char* where, const std::function<void()>& action)>;

    // events delivers the completions on the GUI thread; once stopRequested is set, queued
    // requests are no longer started. Nothing is owned; all three outlive this object.
    BackgroundWork(wxEvtHandler& events, const std::atomic<bool>& stopRequested, Guard guarded);
    // Joins the worker thread.
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // True while the worker is taken, by a job or by a listener task.
    bool IsBusy() const { return jobInProgress || listenerTaskRunning; }
    bool IsListenerTaskRunning() const { return listenerTaskRunning; }
    // True from the start of a job until its result has been reported.
    bool IsJobInProgress() const { return jobInProgress; }
    void BeginJob() { jobInProgress = true; }
    void EndJob() { jobInProgress = false; }

    // The worker thread has not been joined yet.
    bool IsThreadRunning() const { return thread.joinable(); }
    // Waits for the worker thread, when there is one.
    void Join();
    // Runs body on a new worker thread, after joining the previous one (which has reported, so
    // joining it never waits long). body must not throw.
    void StartThread(std::function<void()> body);
    // Runs task (a call into the observed-copy listener, which may write back a large file) on
    // the worker thread while the queue waits; then done on the GUI thread, and the next
    // queued request.
    void StartListenerTask(std::function<void()> task, std::function<void()> done);

    // Runs action now when the worker is free and nothing waits; else queues it.
    void RunOrQueue(std::function<void()> action);
    // Puts action first in the queue.
    void QueueFirst(std::function<void()> action);
    // Starts the queued requests, in order, while the worker is free and no stop was asked.
    void StartNext();
    std::size_t Queued() const { return pending.size(); }

private:
    wxEvtHandler& events;
    const std::atomic<bool>& stopRequested;
    Guard guarded;
    std::thread thread;
    bool jobInProgress = false;
    bool listenerTaskRunning = false;
    std::deque<std::function<void()>> pending;
    // StartNext is running: a request it starts may call it again.
    bool starting = false;
};

}  // namespace vexmor::obpyx
