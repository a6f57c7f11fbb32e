/*
 * Keeps the viewing-copy records in a vector that is filled from the key database at the first
 * call that needs it, not at construction. Find, RemoveIf and WrittenByAnother work only on that
 * vector. Add, DeleteRow, StoreDate and StoreSource write rows through IConfig. Record dates are
 * converted as UTC.
 */
#include "ObservedCopies.h"

#include "ob_logger.h"

#include <algorithm>
#include <exception>

#include <strings.h>

OB_LOG_CATEGORY("TempDirListener")

namespace vexmor::obpyx {

// timegm takes a non-const tm and normalizes it, so it works on a copy and the caller's date stays
// unchanged.
std::time_t RecordTime(const std::tm& date) {
    std::tm copy = date;
    return timegm(&copy);
}

std::tm ToRecordDate(std::time_t seconds) {
    std::tm date{};
    gmtime_r(&seconds, &date);
    return date;
}

// timegm carries the overflow, so a date of 30 January plus 3 days gives tm_mday 33, which becomes
// 2 February.
std::time_t RecordTimePlusDays(const std::tm& date, int days) {
    std::tm copy = date;
    copy.tm_mday += days;
    return timegm(&copy);
}

ObservedCopies::ObservedCopies(IConfig* config) : config(config) {}

std::vector<ObservedCopy>& ObservedCopies::Loaded() const {
    if (loaded) return copies;
    // Set before the read, so a load that fails or throws is not tried again and the list keeps
    // whatever was pushed so far.
    loaded = true;
    try {
        std::vector<ObservedFile> files;
        if (config != nullptr && config->ListObservedFiles(files)) {
            for (ObservedFile& file : files) {
                ObservedCopy copy;
                copy.record = std::move(file);
                copies.push_back(std::move(copy));
            }
        }
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Temp file exception: %s", error.what());
    }
    return copies;
}

ObservedCopy* ObservedCopies::Find(const std::string& name, const std::string& hash) {
    std::vector<ObservedCopy>& all = Loaded();
    auto found = std::find_if(all.begin(), all.end(), [&](const ObservedCopy& c) {
        // Name and hash must match byte for byte here, whereas Add compares hashes ignoring case.
        return c.record.name == name && c.record.hash == hash;
    });
    return found == all.end() ? nullptr : &*found;
}

void ObservedCopies::RemoveIf(const std::function<bool(ObservedCopy&)>& drop) {
    std::vector<ObservedCopy>& all = Loaded();
    all.erase(std::remove_if(all.begin(), all.end(), drop), all.end());
}

bool ObservedCopies::WrittenByAnother(const ObservedFile& self, const FileIdentity& file) const {
    const std::vector<ObservedCopy>& all = Loaded();
    return std::any_of(all.begin(), all.end(), [&](const ObservedCopy& c) {
        // The same file in the state that write-back left it: a file that is gone gives its
        // number to a later new file, which is no file of that record.
        return &c.record != &self && c.record.source.SameState(file);
    });
}

bool ObservedCopies::Add(const ObservedCopy& copy) {
    std::vector<ObservedCopy>& all = Loaded();
    const ObservedFile& record = copy.record;
    // True when any record in memory has the row's name and a hash equal to the row's hash
    // ignoring case; the new copy counts too.
    const auto kept = [&](const ObservedFile& row) {
        return std::any_of(all.begin(), all.end(), [&](const ObservedCopy& c) {
            return c.record.name == row.name && strcasecmp(c.record.hash.c_str(), row.hash.c_str()) == 0;
        });
    };
    // Pushed before the rows are listed so that kept counts the new copy. With memory holding a/H,
    // a new copy b/h, and rows a/H, b/H and c/H, row b/H goes (same name), row c/H goes (kept by
    // no record), and row a/H stays.
    all.push_back(copy);
    std::vector<ObservedFile> rows;
    if (config->ListObservedFiles(rows)) {
        for (const ObservedFile& row : rows) {
            if (strcasecmp(row.hash.c_str(), record.hash.c_str()) == 0 && (row.name == record.name || !kept(row))) {
                config->DeleteObservedFile(row.name, row.hash);
            }
        }
    }
    // The new row is added after the old ones are deleted. The copy stays in memory even when this
    // returns false.
    return config->AddObservedFile(record.name, record.hash, record.path, record.keyGuid, record.format,
                                   record.modificationDate, record.modificationNanoseconds) &&
           (!record.source.known || StoreSource(record));
}

void ObservedCopies::DeleteRow(const ObservedFile& record) {
    config->DeleteObservedFile(record.name, record.hash);
}

bool ObservedCopies::StoreDate(const ObservedFile& record) {
    return config->UpdateObservedFileDate(record.name, record.hash, record.modificationDate,
                                          record.modificationNanoseconds);
}

bool ObservedCopies::StoreSource(const ObservedFile& record) {
    return config->UpdateObservedFileSource(record.name, record.hash, record.source);
}

}  // namespace vexmor::obpyx
