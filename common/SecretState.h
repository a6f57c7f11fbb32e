// What the keyring said when the key database last asked it for the database's secret, and the
// failure the keyring secret throws when it cannot give or keep the secret.
#pragma once

#include <system_error>

namespace vexmor::obpyx {

// The keyring item that holds the key database's secret: its attribute "name" and its label,
// the same in both programs.
inline constexpr const char* kSecretEntryName = "JqVxeAfdjru";

enum class SecretState {
    // The keyring was not asked yet.
    Unknown,
    // The secret was given, or made for a new key database.
    Available,
    // No Secret Service answers on the session bus (no bus, or no keyring service on it).
    NoService,
    // The keyring that holds (or would hold) the secret is locked, and was not unlocked.
    Locked,
    // The keyring no longer holds the secret of the existing key database; a new one could
    // never read it, so none is made.
    Lost,
    // The Secret Service answers, but holds no default keyring to store a new secret in, and the
    // prompt through which it makes one (asking for the new keyring's password) could not be
    // shown, with no display, or was dismissed.
    NotCreated,
    // The keyring did not answer in time: its service is stopped or hangs (the bus's time limit
    // for a call ran out, or the program's own limit while it ends).
    NoAnswer,
    // The keyring failed otherwise.
    Failed,
};

// True for the states in which the key database cannot be opened for want of its secret.
inline bool IsSecretUnavailable(SecretState state) {
    return state != SecretState::Unknown && state != SecretState::Available;
}

// The key of the message, in the translation tables of both programs, that tells why the key
// database cannot be opened and what to do; nullptr when the keyring gave the secret.
inline const char* SecretStateMessageKey(SecretState state) {
    switch (state) {
    case SecretState::NoService: return "error_keyring_unavailable";
    case SecretState::Locked: return "error_keyring_locked";
    case SecretState::Lost: return "error_secret_lost";
    case SecretState::NotCreated: return "error_keyring_not_created";
    case SecretState::NoAnswer: return "error_keyring_no_answer";
    case SecretState::Failed: return "error_keyring_failed";
    case SecretState::Unknown:
    case SecretState::Available: break;
    }
    return nullptr;
}

// A failure of the keyring itself (not of the secret's text): state tells which kind.
class KeyringError : public std::system_error {
public:
    KeyringError(SecretState state, int code, const char* what)
        : std::system_error(code, std::generic_category(), what), state_(state) {}
    SecretState state() const { return state_; }

private:
    SecretState state_;
};

}  // namespace vexmor::obpyx
