// The key database's secret, kept in the desktop keyring (Secret Service) as base64 text.
#pragma once

#include <string>

#include "IUserSecret.h"

typedef struct _GDBusConnection GDBusConnection;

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

private:
    // With BusEnd::FailsTheCall: keeps the session bus connection that libsecret shares from
    // ending the program when the bus goes away. Called before every call into libsecret.
    void KeepRunningWhenTheBusEnds();

    std::string name_;
    BusEnd busEnd_;
    GDBusConnection* bus_ = nullptr;
};

}  // namespace vexmor::obpyx
