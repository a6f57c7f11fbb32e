// The records of the viewing copies under observation: one in memory for each copy, in the order
// in which they were loaded or added, with what was last seen of the copy, and one row each in
// the key database, so that a later run finds the copies of an earlier one. Not locked: the
// listener that owns it holds its own lock around every use.
#pragma once

#include "IConfig.h"
#include "ObservedFile.h"
#include "WriteBackFailure.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace vexmor::obpyx {

struct ObservedCopy {
    ObservedFile record;
    // What was last seen of the copy, at full precision; the record's date keeps whole seconds.
    FileIdentity stamp;
    // The copy changed and the change is not in the encrypted file yet.
    bool pending = false;
    // Pending because the copy kept changing while it was read (a save still in progress), not
    // because its write-back failed: the watcher's report of the save's end writes it back.
    bool beingSaved = false;
    // How many write-backs of the copy were done in this run: a view request that decrypts the
    // file anew learns by it whether a save was written back meanwhile.
    unsigned writeBacks = 0;
    // The file its last write-back made has no digest yet (one that reads the whole file,
    // computed outside the listener's lock).
    bool digestOwed = false;
    // When its last write-back in this run was done, or the copy was last shown again as it was
    // (seconds since the epoch), 0 before either. The record's date is the copy's time, which may
    // be far older (a save made while the program was not running, a copy viewed days ago).
    std::time_t writtenBack = 0;
    // The failed write-back last told of the copy, and what was seen of the copy then: another
    // attempt for the same save that fails in the same way (the watcher reports one save more
    // than once, a scan follows) is not told again.
    FileIdentity toldCopy;
    WriteBackFailure::Reason toldReason = WriteBackFailure::Reason::SystemError;
    int toldError = 0;
};

// A record's date as seconds since the epoch (UTC), and back.
std::time_t RecordTime(const std::tm& date);
std::tm ToRecordDate(std::time_t seconds);
// The recorded time plus days days: the day of the month increased, the overflow carried into
// the next month or year.
std::time_t RecordTimePlusDays(const std::tm& date, int days);

class ObservedCopies {
public:
    // config is not owned. The records of earlier runs are loaded from it on first use, not
    // here: the program's start opens no key database (and asks no keyring) before it needs to.
    // A failure leaves the list empty.
    explicit ObservedCopies(IConfig* config);

    std::vector<ObservedCopy>& All() { return Loaded(); }
    bool Empty() const { return Loaded().empty(); }
    // The record of the copy with that name in that folder (exact bytes), or nullptr.
    ObservedCopy* Find(const std::string& name, const std::string& hash);
    // Drops, here only, every record for which drop returns true; the others keep their order.
    void RemoveIf(const std::function<bool(ObservedCopy&)>& drop);
    // True when a record other than self names file, as it stands, as the one its write-back went
    // into (the same file with the same content).
    bool WrittenByAnother(const ObservedFile& self, const FileIdentity& file) const;

    // Adds the record of a new copy, here and in the database; the rows of the same folder that
    // no record in memory keeps, and an earlier row of the same copy, go first. False when the
    // row could not be stored (the record is observed for this run only).
    bool Add(const ObservedCopy& copy);
    // Deletes the record's row; the record here is left to the caller.
    void DeleteRow(const ObservedFile& record);
    // Stores the record's date, or the file its write-back went into.
    bool StoreDate(const ObservedFile& record);
    bool StoreSource(const ObservedFile& record);

private:
    std::vector<ObservedCopy>& Loaded() const;

    IConfig* config;
    mutable bool loaded = false;
    mutable std::vector<ObservedCopy> copies;
};

}  // namespace vexmor::obpyx
