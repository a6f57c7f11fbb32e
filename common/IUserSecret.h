// Source of the key database's secret. Failures are thrown as std::system_error; a failure of
// the keyring itself as its KeyringError, which tells no service, a locked keyring and others apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexmor::obpyx {

class IUserSecret {
public:
    // Fills secret with the stored secret bytes, or leaves it empty when none is stored.
    virtual void Get(std::vector<uint8_t>& secret) = 0;
    // Makes length random bytes, stores them and returns them in secret.
    virtual void Create(size_t length, std::vector<uint8_t>& secret) = 0;
    // True when the secret may be there but cannot be read for a lock: an item of the entry is
    // locked, or none can be seen while the keyring's default collection is locked. Asked only
    // after Get gave nothing or failed; never unlocks anything and never throws.
    virtual bool IsLocked() { return false; }
    virtual ~IUserSecret() = default;
};

}  // namespace vexmor::obpyx
