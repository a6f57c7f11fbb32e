// The write-back step: a viewing copy that changed since it was last seen is written into the
// encrypted file it came from, with the stored key it was opened with and the format the file
// had, and its record follows. Every failure, and what else the user must learn of a copy, goes
// to the reporter. Not locked: the listener that owns it holds its own lock around every use
// (lock order: listener, engine, key database).
#pragma once

#include "IConfig.h"
#include "LockedCryptoEngine.h"
#include "ObservedCopies.h"
#include "WriteBackFailure.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vexmor::obpyx {

class WriteBack {
public:
    // Hears every write-back that failed or was refused, on the thread that tried it.
    using Reporter = std::function<void(const WriteBackFailure&)>;

    // config, engine and copies are not owned and must outlive this.
    WriteBack(IConfig* config, LockedCryptoEngine* engine, ObservedCopies& copies);

    void SetReporter(Reporter reporter);

    // Writes the copy back when it changed since it was last seen (a file that took the copy's
    // place counts as a save), and records what was written. A copy that changes while it is
    // read is read again once it settles; one that keeps changing stays pending, and nothing is
    // told of it. True when the copy had changed and was written back; on false, pending tells
    // whether a change is still waiting, and beingSaved whether that is a save still in progress
    // rather than a write-back that failed.
    bool IfChanged(ObservedCopy& copy);

    // Tells the user of record's copy (copyPath) for reason.
    void Report(const ObservedFile& record, const std::string& copyPath, WriteBackFailure::Reason reason, int error,
                const std::string& foundPath = std::string(), SecretState keyring = SecretState::Unknown);
    // Tells the user through the reporter as it stands.
    void Report(const WriteBackFailure& failure);

private:
    // Writes the copy back into the encrypted file the record names (links followed), only when
    // that is the file the copy came from, unchanged since, still an encrypted file under the
    // record's key, and the user may replace it; a file that is gone is made anew at the
    // recorded path itself. Records the file written as the copy's source. Every failure, and a
    // file made anew, goes to the reporter.
    bool UpdateEncryptedFile(ObservedFile& record, const std::string& plainPath);

    // How often a copy that changed while it was read is read again, and how its settling is
    // awaited: its status unchanged over one pause, looked at a few times at most.
    static constexpr int kReadAttempts = 4;
    static constexpr int kSettleLooks = 10;
    static constexpr std::chrono::milliseconds kSettlePause{30};

    // True once the copy's status stayed the same over one pause (or the copy is gone); false
    // when it kept changing.
    static bool Settles(const std::string& copy);

    IConfig* config;
    LockedCryptoEngine* engine;
    ObservedCopies& copies;
    Reporter reporter;
    // The copy being written back, and what was seen of it, while IfChanged runs: its failures
    // are told once for each save.
    ObservedCopy* writing = nullptr;
    FileIdentity writingSeen;
    // While holding, failures wait in held: one that a save into the copy during its reading
    // caused is not told.
    bool holding = false;
    std::vector<WriteBackFailure> held;
};

// For tests only: called with the copy's path once in each reading of a copy for its write-back,
// after its first part was read and before the rest is: the moment at which an editor's save into
// the copy makes what is read differ from what its status said. Empty by default.
void SetCopyBeingReadHook(std::function<void(const std::string&)> hook);

}  // namespace vexmor::obpyx
