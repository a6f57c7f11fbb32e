// The desktop program's key store, built as the program builds it: the keyring secret under an
// entry of the test's own, the key database in the settings folder, the lock around the database
// and the locked engine on that lock. Members go in reverse order, as the program's do.
#pragma once

#include "Config.h"
#include "LockedConfig.h"
#include "LockedCryptoEngine.h"
#include "Paths.h"
#include "UserSecret.h"

#include <string>

namespace vexmor::obpyx::test {

struct KeyStoreStack {
    explicit KeyStoreStack(const std::string& keyringEntry)
        : secret(keyringEntry), prefetched(&secret), database(GetConfigFilePath().string(), &prefetched),
          config(&database, &prefetched),
          engine(&config) {}
    KeyStoreStack(const KeyStoreStack&) = delete;
    KeyStoreStack& operator=(const KeyStoreStack&) = delete;

    UserSecret secret;
    PrefetchedSecret prefetched;
    Config database;
    LockedConfig config;
    LockedCryptoEngine engine;
};

}  // namespace vexmor::obpyx::test
