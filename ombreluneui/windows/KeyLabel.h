// How the windows name a stored key to the user: by its display name, and, where several stored
// keys share that name (two password files stored under the same name), by what tells them apart
// too: the key's date and its GUID.
#pragma once

#include "KeyItem.h"

#include <ctime>
#include <string>
#include <vector>

namespace vexmor::obpyx::KeyLabel {

// The date text of a stored UTC date: local time as "%x %X" in the "C" locale, whatever the
// user's language (03/15/24 14:05:09).
std::string DateText(const std::tm& utcDate);

// Whether another key of keys has the same display name as key.
bool NameShared(const std::vector<KeyItem>& keys, const KeyItem& key);

// key's display name; when another key of keys shares it, followed by the key's date and GUID:
// local (03/15/24 14:05:09, {452EFE34-EDA1-5F1A-BFC6-F1C747B1124C}).
std::string Distinct(const std::vector<KeyItem>& keys, const KeyItem& key);

}  // namespace vexmor::obpyx::KeyLabel
