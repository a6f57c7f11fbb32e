// The keyring secret as the desktop program's shared key database asks for it. The keyring is a
// D-Bus service that may take long to answer (a slow or hung service waits for the bus's time
// limit); the database's lock must never be held while it is asked, or every other thread that
// needs the database, the GUI thread included, would wait as long. So a thread fetches the secret
// first, holding no lock (Prefetch), and the opening of the database that follows under the lock
// takes that secret instead of asking the keyring again.
#pragma once

#include "IUserSecret.h"

#include <cstdint>
#include <vector>

namespace vexmor::obpyx {

class PrefetchedSecret final : public IUserSecret {
public:
    // keyring is not owned and must outlive this object.
    explicit PrefetchedSecret(IUserSecret* keyring) : keyring_(keyring) {}

    // Fetches the secret for the calling thread's next Get; a failure of the keyring is kept and
    // given to that Get, as the keyring would have given it.
    void Prefetch();
    // Wipes what Prefetch fetched for the calling thread and no Get took.
    void Discard();

    // What Prefetch fetched on this thread, once; else the keyring's answer.
    void Get(std::vector<uint8_t>& secret) override;
    void Create(size_t length, std::vector<uint8_t>& secret) override;
    bool IsLocked() override;

private:
    IUserSecret* keyring_;
};

// Prefetches the secret for the calling thread for as long as it lives, and discards what was not
// taken when it ends. Does nothing without a PrefetchedSecret.
class SecretPrefetch {
public:
    explicit SecretPrefetch(PrefetchedSecret* secret) : secret_(secret) {
        if (secret_ != nullptr) secret_->Prefetch();
    }
    ~SecretPrefetch() {
        if (secret_ != nullptr) secret_->Discard();
    }
    SecretPrefetch(const SecretPrefetch&) = delete;
    SecretPrefetch& operator=(const SecretPrefetch&) = delete;

private:
    PrefetchedSecret* secret_;
};

}  // namespace vexmor::obpyx
