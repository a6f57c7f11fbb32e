// The key database's secret, kept in the desktop keyring (Secret Service) as base64 text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "IUserSecret.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace vexmor::obpyx {

class UserSecret : public IUserSecret {
public:
    // What the end of the session bus does to the program while it waits for the keyring. GIO
    // ends a program whose session bus goes away with SIGTERM, which suits a desktop program that
    // ends with its session. With FailsTheCall the waiting call fails instead, and the keyring
    // counts as not reachable.
    enum class BusEnd { EndsProgram, FailsTheCall };

    // name identifies the keyring item (attribute "name") and is also its label.
    explicit UserSecret(const std::string& name, BusEnd busEnd = BusEnd::EndsProgram);
    UserSecret(const UserSecret&) = delete;
    UserSecret& operator=(const UserSecret&) = delete;

    void Get(std::vector<uint8_t>& secret) override;
    void Create(size_t length, std::vector<uint8_t>& secret) override;
    bool IsLocked() override;
    ~UserSecret() override;

    // From now on every keyring call waits at most limit for its answer (a call already waiting,
    // limit from now): a keyring that is stopped or hangs never holds the program's end up for
    // longer. Once a call got no answer in time, the keyring counts as not answering, and every
    // later call fails at once, as that call did, with SecretState::NoAnswer. Safe from any
    // thread; a second call keeps the first limit.
    void LimitWaits(std::chrono::milliseconds limit);

private:
    class Call;
    struct Waiting {
        GCancellable* cancellable;
        std::chrono::steady_clock::time_point since;
        bool* timedOut;
    };
    void Watch();

    // With BusEnd::FailsTheCall: keeps the session bus connection that libsecret shares from
    // ending the program when the bus goes away. Called before every call into libsecret.
    void KeepRunningWhenTheBusEnds();

    std::string name_;
    BusEnd busEnd_;
    GDBusConnection* bus_ = nullptr;

    // The calls waiting for the keyring, and their limit once LimitWaits was called; a thread of
    // its own cancels each call that runs out of it.
    std::mutex waitMutex_;
    std::condition_variable waitChanged_;
    std::list<Waiting> waiting_;
    bool limited_ = false;
    bool silent_ = false;
    bool ending_ = false;
    std::chrono::milliseconds limit_{0};
    std::chrono::steady_clock::time_point limitedSince_;
    std::thread watcher_;
};

}  // namespace vexmor::obpyx
