// A write-back of a viewing copy that did not happen, as the user is told of it: the encrypted
// file, the copy that keeps the changes, and why.
#pragma once

#include <string>

#include "SecretState.h"

namespace vexmor::obpyx {

struct WriteBackFailure {
    enum class Reason {
        // The key the copy was opened with is no longer stored.
        KeyMissing,
        // What stands at the path now is not the encrypted file the copy came from (a plain
        // file, a folder, a file under another key); it is left untouched.
        NotTheOpenedFile,
        // The file may not or cannot be replaced, or writing failed; error holds the errno value.
        SystemError,
        // The key database cannot be opened because the keyring did not give its secret;
        // keyring tells why (no Secret Service, locked, secret gone). The key is still stored.
        KeyDatabaseClosed,
    };

    std::string encryptedPath;
    std::string copyPath;
    Reason reason = Reason::SystemError;
    int error = 0;
    SecretState keyring = SecretState::Unknown;
};

}  // namespace vexmor::obpyx
