// Holds the directory watcher before it reads its events, as a watcher busy with other work (a
// copy's long write-back, a whole-file digest) is held: from its making until Release (or its
// end), whatever happens in the watched folders is read late.
#pragma once

#include "FileWatcher.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vexmor::obpyx {

class LateWatcher {
public:
    LateWatcher() {
        // The hook holds the state: the watcher thread may still be leaving it after this ends.
        SetFileWatcherReadHook([state = state_] {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (state->released) return;
            state->held = true;
            state->changed.notify_all();
            state->changed.wait_for(lock, std::chrono::seconds(120), [&] { return state->released; });
        });
    }
    ~LateWatcher() {
        Release();
        SetFileWatcherReadHook(nullptr);
    }
    LateWatcher(const LateWatcher&) = delete;
    LateWatcher& operator=(const LateWatcher&) = delete;

    // Waits until the watcher has events to read and is held before reading them.
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(60), [this] { return state_->held; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vexmor::obpyx
