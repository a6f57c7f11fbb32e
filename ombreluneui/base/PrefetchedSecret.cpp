#include "PrefetchedSecret.h"

#include <algorithm>
#include <exception>

namespace vexmor::obpyx {
namespace {

// What one thread fetched ahead: of which PrefetchedSecret, the secret or the keyring's failure.
struct Fetched {
    const PrefetchedSecret* owner = nullptr;
    std::vector<uint8_t> secret;
    std::exception_ptr failure;
};

thread_local Fetched fetched;

void Wipe(std::vector<uint8_t>& bytes) {
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    bytes.clear();
}

}  // namespace

void PrefetchedSecret::Prefetch() {
    Discard();
    try {
        keyring_->Get(fetched.secret);
    } catch (...) {
        Wipe(fetched.secret);
        fetched.failure = std::current_exception();
    }
    fetched.owner = this;
}

void PrefetchedSecret::Discard() {
    Wipe(fetched.secret);
    fetched.failure = nullptr;
    fetched.owner = nullptr;
}

void PrefetchedSecret::Get(std::vector<uint8_t>& secret) {
    if (fetched.owner != this) {
        keyring_->Get(secret);
        return;
    }
    // Taken once: a second look (the database's check under its folder lock) asks the keyring.
    const std::exception_ptr failure = fetched.failure;
    secret.swap(fetched.secret);
    Discard();
    if (failure) std::rethrow_exception(failure);
}

void PrefetchedSecret::Create(size_t length, std::vector<uint8_t>& secret) {
    keyring_->Create(length, secret);
}

bool PrefetchedSecret::IsLocked() {
    return keyring_->IsLocked();
}

}  // namespace vexmor::obpyx
