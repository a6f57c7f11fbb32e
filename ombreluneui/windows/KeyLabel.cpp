/*
 * Names stored keys for display. Distinct asks NameShared whether another key has the same
 * extracted name and, if one does, appends DateText's local date and the escaped GUID.
 */
#include "KeyLabel.h"

#include "Rules.h"

#include <algorithm>
#include <clocale>
#include <locale.h>

namespace vexmor::obpyx::KeyLabel {

std::string DateText(const std::tm& utcDate) {
    std::tm utc = utcDate;
    // timegm reads the copy as UTC; localtime_r turns it into local time.
    const std::time_t value = timegm(&utc);
    std::tm local{};
    if (!localtime_r(&value, &local)) return std::string();
    char text[64] = {};
    // A separate "C" locale keeps the format independent of the process locale, and it is freed
    // after use.
    const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (classic == static_cast<locale_t>(nullptr)) return std::string();
    // When the text would exceed 64 bytes strftime_l returns 0, giving an empty string.
    const std::size_t length = strftime_l(text, sizeof text, "%x %X", &local, classic);
    freelocale(classic);
    return std::string(text, length);
}

bool NameShared(const std::vector<KeyItem>& keys, const KeyItem& key) {
    const std::string name = ExtractKeyName(key.name);
    return std::any_of(keys.begin(), keys.end(), [&](const KeyItem& other) {
        // The key itself and any key with the same GUID are left out, so only a different key with
        // an equal name counts.
        return &other != &key && other.guid != key.guid && ExtractKeyName(other.name) == name;
    });
}

std::string Distinct(const std::vector<KeyItem>& keys, const KeyItem& key) {
    std::string label = DisplayKeyName(key.name);
    if (NameShared(keys, key))
        label += " (" + DateText(key.date) + ", " + EscapeControlCharacters(key.guid) + ")";
    return label;
}

}  // namespace vexmor::obpyx::KeyLabel
