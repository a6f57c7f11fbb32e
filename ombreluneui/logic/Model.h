// The state that the desktop program's windows and its Controller share, and the channel through
// which changes are announced: every Subject the Model sends is queued as an EVT_MODEL_SUBJECT
// event on the Model itself and delivered to its observers on the GUI thread, whichever thread
// sent it.
#pragma once

#include "IConfig.h"
#include "KeyItem.h"
#include "Observable.h"
#include "Subject.h"
#include "WriteBackFailure.h"

#include <wx/arrstr.h>
#include <wx/event.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexmor::obpyx {

class LockedCryptoEngine;

enum class ProcessingMode : std::int32_t {
    Encrypt = 0,
    DecryptWithPassphrase = 1,
    DecryptWithKey = 2,
    None = 3,
};

enum class LaunchMode : std::int32_t {
    FileGiven = 0,
    NoFile = 1,
    ViewFile = 2,
};

enum class ProcessingResult : std::int32_t {
    None = 0,
    FileDoesNotExist = 1,
    WeakPassphrase = 2,
    CreateFailed = 3,
    WrongPassphrase = 4,
    IntegrityError = 5,
    EmptyKeyName = 6,
    KeyNotAvailable = 7,
    GenericError = 8,
    Encrypted = 9,
    Decrypted = 10,
    KeyCreated = 11,
    KeyDeleted = 12,
    KeyRenamed = 13,
    KeyNameExists = 14,
    // A viewing start found the earlier copy of the file holding changes that could not be
    // written back; it was neither replaced nor opened again.
    EarlierCopyKept = 15,
};

// Event type of a queued Subject; the event's int carries the Subject value.
extern const wxEventType EVT_MODEL_SUBJECT;

// Marks the place in an output-name template where " (N)" goes when the name is taken.
extern const char* const kUniqueMarker;  // ":#:"

class Model : public wxEvtHandler, public Observable<Subject> {
public:
    // config and engine are not owned. Opens nothing: the key list is read by LoadKeys.
    Model(IConfig* config, LockedCryptoEngine* engine);
    ~Model() override;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Queues subject for delivery on the GUI thread; callable from any thread, never delivers
    // synchronously. A non-empty argument is delivered as the subject's one argument.
    void PostNotification(Subject subject, const std::string& argument = std::string());
    // Stores the result (and the output path when given) and posts ProcessingFinished.
    void SetResult(int result, std::optional<std::string> outputPath = std::nullopt);
    // Keeps a failed write-back of a viewing copy and posts WriteBackFailed; callable from any
    // thread (the directory watcher's included).
    void ReportWriteBackFailure(const WriteBackFailure& failure);
    // The failed write-backs reported since the last call, oldest first. GUI thread.
    std::vector<WriteBackFailure> TakeWriteBackFailures();
    // Reads the key list; a failure is logged and leaves it empty. Posts nothing.
    void LoadKeys();
    // Reloads the key list (a failure keeps the previous one) and posts KeyListChanged.
    void RefreshKeys();
    // GUID of the key the desktop program last used to encrypt, "" when none.
    std::string GetLastUsedKey();
    // Localized "program_name".
    std::string GetProgramName();

    // Reads the program's arguments (element 0 the program) and posts exactly one Subject or
    // calls SetFile. The file's path is made absolute (current folder in front, nothing
    // normalised) before it is examined or stored. A path that is not a regular file (a folder,
    // FIFO, device or socket) is a command-line error and is never opened; a file whose header
    // cannot be read is an encryption-state error. Never throws.
    void ProcessCommandLine(const wxArrayString& args);
    // The absolute path of the file to view when the arguments start the program for viewing:
    // exactly one argument, naming a regular file that is encrypted and readable. Examines the
    // file's header alone (no key database, no keyring), so that a start for viewing can hand its
    // file to a running viewing instance first. Never throws.
    std::optional<std::string> FileToView(const wxArrayString& args);
    // The file named on the command line cannot be used, since its name (the bytes given) is not
    // valid UTF-8 text, which every part of the program past the command line works in: keeps
    // the name in refusedName and posts UnusableFileName. Nothing else is opened.
    void RefuseFileName(const std::string& name);
    // Classifies path, sets the processing mode and the output-name template; posts one Subject.
    // Anything that is not a regular file gives mode None and ShowCryptView without being
    // opened; a failure to examine the file gives mode None and EncryptionStateError. Never
    // throws.
    void SetFile(const std::string& path);
    // The template with the marker removed, or replaced by " (N)" for the first free N.
    static std::string MakeUniquePath(const std::string& pathTemplate);
    // Split of the last component of a path at its last ".": the text after it, and the whole
    // path up to it. Without a "." in the file name: "" and the whole path.
    static std::string GetExtension(const std::string& path);
    static std::string GetBaseName(const std::string& path);
    // The output path of the operation about to run (a free name, the Downloads fallback, or on
    // the viewing road the copy's path in its private cache folder, which viewing/'s
    // PrepareCopyFolder names and makes). Writes viewFolderName on the viewing road. The cache
    // folder and the copy's folder (named by the lower-case hex SHA-256 of the encrypted file's
    // absolute path) are created 0700, and an existing one of ours is tightened to 0700. Throws std::system_error (never with EPERM, which callers read as a
    // wrong pass-phrase) when either folder cannot be made, is a link, is not a folder or
    // belongs to another user, when the digest cannot be computed, or when no output folder can
    // be found; callers report it as a failed operation.
    std::string PrepareViewCopy();
    // The same for the values of one request rather than the Model's fields, so that a request
    // keeps its own values while the Model shows another file; viewFolderName is written on the
    // viewing road.
    static std::string PrepareOutputPath(const std::string& filePath, const std::string& targetPath,
                                         std::int32_t passphraseDerived, LaunchMode launchMode,
                                         std::string& viewFolderName);

    // Fields, UTF-8 text.
    std::string passphrase;
    std::string filePath;
    std::string viewFolderName;
    std::string outputPath;
    std::string keyGuid;
    std::int32_t passphraseDerived = 0;
    std::string newKeyName;
    std::string newKeyPassphrase;
    std::string selectedKeyGuid;
    std::string renameKeyGuid;
    std::string renameKeyName;
    std::int32_t result = 0;
    std::vector<KeyItem> keys;
    std::int32_t processingMode = static_cast<std::int32_t>(ProcessingMode::None);
    std::int32_t launchMode = static_cast<std::int32_t>(LaunchMode::FileGiven);
    std::string targetPath;
    // The bytes of a file name refused by RefuseFileName.
    std::string refusedName;
    IConfig* config;
    LockedCryptoEngine* engine;

private:
    void OnSubjectEvent(wxCommandEvent& event);

    std::mutex failuresMutex;
    std::vector<WriteBackFailure> writeBackFailures;

    wxDECLARE_ABSTRACT_CLASS(Model);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
