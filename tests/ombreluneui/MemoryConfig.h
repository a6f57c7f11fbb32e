// A key database held in memory, for window tests that need a key list and the last-used key
// but no keyring: the windows only read what the Model loaded from it. Records every call's name
// so tests can check that a window never reaches the database directly.
#pragma once

#include "IConfig.h"
#include "Rules.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace vexmor::obpyx::test {

// Holds listed keys in items_, one entry per guid, with no key bytes or passwords, so GetKey and
// GetKeyPassword always fail. The observed-file methods succeed without storing anything and,
// unlike every other override, add nothing to calls.
class MemoryConfig : public IConfig {
public:
    // Adds a listed key (no key bytes) with the given stored name and UTC date.
    void Put(const std::string& guid, const std::string& name, const std::tm& date = {}) {
        // Replaces any entry with the same guid, and adds nothing to calls, so tests can seed keys
        // without it showing up as a database call.
        items_[guid] = KeyItem(guid, name, date);
    }
    // When set, ListKeys returns false before clearing, so the caller's vector keeps whatever it
    // held.
    bool failLists = false;
    // Maps each target to its guid; public so a test can seed it or read what SetLastUsedKey
    // stored.
    std::map<std::string, std::string> lastUsed;
    // Names of the calls in the order they came, including calls that fail.
    std::vector<std::string> calls;

    bool ListKeys(std::vector<KeyItem>& keys) override {
        calls.push_back("ListKeys");
        if (failLists) return false;
        keys.clear();
        for (const auto& entry : items_) keys.push_back(entry.second);
        // Sorts case-insensitively, e.g. "beta" and "Alpha" compare as "alpha" < "beta", so Alpha
        // comes first. std::sort is not stable, so names that are equal once lowered have no fixed
        // order.
        std::sort(keys.begin(), keys.end(), [](const KeyItem& a, const KeyItem& b) {
            return Lower(a.name) < Lower(b.name);
        });
        return true;
    }
    bool AddKey(const Key& key, std::string_view) override {
        calls.push_back("AddKey");
        // A guid already present is refused and its entry kept unchanged; the password argument is
        // ignored.
        if (items_.count(key.guid)) return false;
        items_[key.guid] = KeyItem(key.guid, key.name, key.date);
        return true;
    }
    bool DeleteKey(const std::string& guid) override {
        calls.push_back("DeleteKey");
        items_.erase(guid);
        // Reports success even when the guid is not there.
        return true;
    }
    bool GetKey(const std::string&, Key&) override {
        calls.push_back("GetKey");
        return false;
    }
    bool RenameKey(const std::string& guid, const std::string& newName) override {
        calls.push_back("RenameKey");
        auto it = items_.find(guid);
        // An unknown guid changes nothing but still returns true.
        if (it != items_.end()) it->second.name = newName;
        return true;
    }
    bool KeyExists(const std::string& guid) override {
        calls.push_back("KeyExists");
        return items_.count(guid) != 0;
    }
    bool KeyNameExists(const std::string& displayName) override {
        calls.push_back("KeyNameExists");
        // Compares ExtractKeyName of each stored name with displayName exactly, case included.
        for (const auto& entry : items_)
            if (ExtractKeyName(entry.second.name) == displayName) return true;
        return false;
    }
    bool GetKeyPassword(const std::string&, std::vector<char>&) override {
        calls.push_back("GetKeyPassword");
        return false;
    }
    bool SetLastUsedKey(const std::string& target, const std::string& guid) override {
        calls.push_back("SetLastUsedKey");
        lastUsed[target] = guid;
        return true;
    }
    std::string GetLastUsedKey(const std::string& target) override {
        calls.push_back("GetLastUsedKey");
        auto it = lastUsed.find(target);
        // An unknown target gives an empty string, not a failure.
        return it == lastUsed.end() ? std::string() : it->second;
    }
    bool AddObservedFile(const std::string&, const std::string&, const std::string&,
                         const std::string&, int, const std::tm&, long) override {
        return true;
    }
    bool UpdateObservedFileDate(const std::string&, const std::string&, const std::tm&, long) override {
        return true;
    }
    bool DeleteObservedFile(const std::string&, const std::string&) override { return true; }
    bool ListObservedFiles(std::vector<ObservedFile>& files) override {
        files.clear();
        return true;
    }

private:
    static std::string Lower(std::string text) {
        // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative
        // values, which would be undefined behaviour.
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    std::map<std::string, KeyItem> items_;
};

}  // namespace vexmor::obpyx::test
