/*
 * Wipes a key's bytes with ob_wipe before they are replaced or destroyed: each assignment wipes
 * the current value first and then takes the other key's fields, and the destructor wipes what
 * remains.
 */
#include "Key.h"

#include "ob_utils.h"

namespace vexmor::obpyx {

void Key::WipeValue() noexcept {
    if (!value.empty()) ob_wipe(value.data(), value.size(), 0, value.size());
}

Key& Key::operator=(const Key& other) {
    // Self-assignment is skipped, since wiping first would erase the very bytes about to be
    // copied.
    if (this != &other) {
        WipeValue();
        KeyItem::operator=(other);
        qualities = other.qualities;
        extension = other.extension;
        value = other.value;
    }
    return *this;
}

Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        WipeValue();
        KeyItem::operator=(std::move(other));
        qualities = other.qualities;
        extension = std::move(other.extension);
        value = std::move(other.value);
    }
    return *this;
}

Key::~Key() { WipeValue(); }

}  // namespace vexmor::obpyx
