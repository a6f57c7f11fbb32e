// A stored key with its material. The destructor wipes the key bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "KeyItem.h"

namespace vexmor::obpyx {

class Key : public KeyItem {
public:
    Key() = default;
    Key(const Key&) = default;
    Key(Key&&) = default;
    // Assignment wipes the key bytes it replaces before taking the new ones.
    Key& operator=(const Key& other);
    Key& operator=(Key&& other) noexcept;
    ~Key() override;

    // The KEK's algorithm code (0x470F for the AES-256 keys the system derives).
    uint16_t qualities = 0;
    // The serialised KEK extension: Argon2 parameters and salt.
    std::vector<uint8_t> extension;
    // The KEK's key bytes.
    std::vector<uint8_t> value;

private:
    void WipeValue() noexcept;
};

}  // namespace vexmor::obpyx
