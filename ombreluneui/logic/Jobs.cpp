// The Controller's jobs: a file operation or a key creation taken from the Model, run on the
// worker thread with its progress, and the reaction on the GUI thread to each result.
#include "Controller.h"

#include "IConfig.h"
#include "Key.h"
#include "Localizer.h"
#include "LockedCryptoEngine.h"
#include "Rules.h"
#include "TempDirListener.h"
#include "WriteBackTarget.h"

#include "ob_logger.h"
#include "ob_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

OB_LOG_CATEGORY("UI Controller")

namespace vexmor::obpyx {
namespace {

constexpr const char* kLastUsedTarget = "obpyx";

void Wipe(std::string& text) {
    if (!text.empty()) ob_wipe(&text[0], text.size(), 0, text.size());
    text.clear();
}

std::string FileNamePart(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// A first viewing start that failed leaves no empty folder in the cache.
void RemoveEmptyCopyFolder(const std::string& copy) {
    const std::string::size_type slash = copy.rfind('/');
    if (slash != std::string::npos && slash > 0) ::rmdir(copy.substr(0, slash).c_str());
}

// The failure of a job's operation, with the link it refused when that was the cause (known only
// on the thread that ran the operation).
void NoteError(int& error, RefusedLink& link, int value) {
    error = value;
    IsRefusedLink(value, link);
}

// The errno of a failed write, and what it left in the file system.
void NoteWriteError(int& error, RefusedLink& link, WriteOutcome& written, const std::system_error& failure) {
    NoteError(error, link, failure.code().value());
    const auto* write = dynamic_cast<const WriteFailure*>(&failure);
    written = write != nullptr ? write->Outcome() : WriteOutcome{};
}

}  // namespace

Controller::FileJob::FileJob(const FileJob& other) = default;
Controller::FileJob::~FileJob() { Wipe(passphrase); }
Controller::KeyJob::KeyJob(const KeyJob& other) = default;
Controller::KeyJob::~KeyJob() { Wipe(passphrase); }

std::shared_ptr<Controller::FileJob> Controller::TakeFileJob() {
    auto job = std::make_shared<FileJob>();
    job->mode = static_cast<ProcessingMode>(model->processingMode);
    job->launchMode = static_cast<LaunchMode>(model->launchMode);
    job->source = model->filePath;
    job->targetPath = model->targetPath;
    job->keyGuid = model->keyGuid;
    job->passphrase = model->passphrase;
    job->passphraseDerived = model->passphraseDerived;
    // The worker has its own copy; the typed pass-phrase is not kept any longer.
    Wipe(model->passphrase);
    return job;
}

void Controller::CreateFile() {
    std::shared_ptr<FileJob> job = TakeFileJob();
    work.RunOrQueue([this, job] { StartFileJob(job); });
}

void Controller::FinishWithoutWorker(ProcessingResult result) {
    Outcome outcome;
    outcome.result = result;
    awaitingResult = true;
    finishedOutcome = outcome;
    model->SetResult(static_cast<int>(result));
}

void Controller::StartFileJob(std::shared_ptr<FileJob> job) {
    if (stopRequested.load()) return;
    work.BeginJob();
    runningFileJob = job;
    jobCancelled.store(false);
    // Whatever fails on the way, the request ends with a result, so that the queue goes on.
    try {
        PrepareAndStartFileJob(job);
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot start file processing: %s", error.what());
        if (!work.IsThreadRunning()) FinishWithoutWorker(ProcessingResult::GenericError);
    }
}

void Controller::PrepareAndStartFileJob(const std::shared_ptr<FileJob>& job) {
    auto finishNow = [this](ProcessingResult result) { FinishWithoutWorker(result); };

    if (job->mode != ProcessingMode::Encrypt && job->mode != ProcessingMode::DecryptWithPassphrase &&
        job->mode != ProcessingMode::DecryptWithKey) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Unrecognized file processing mode: %d", static_cast<int>(job->mode));
        finishNow(ProcessingResult::None);
        return;
    }

    // Only a regular file is opened: a FIFO or a device would block the worker for good, and a
    // folder is no file to process.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(job->source, error);
    if (error || !std::filesystem::is_regular_file(status)) {
        finishNow(ProcessingResult::FileDoesNotExist);
        return;
    }

    // On the viewing road the file is named by what its path resolves to: every route to one
    // file (a symbolic link, "..") meets the same copy, and the write-back goes into that file.
    if (job->launchMode == LaunchMode::ViewFile) job->source = ResolvedPath(job->source);
    // The output path is settled from this request's own values, whichever file the Model
    // shows by now.
    try {
        job->output = Model::PrepareOutputPath(job->source, job->targetPath, job->passphraseDerived, job->launchMode,
                                               job->viewFolderName);
    } catch (const std::filesystem::filesystem_error& e) {
        // The cache folder, or the folder of the viewing copy, cannot be made: named, with why.
        if (e.path1().empty()) throw;
        job->error = e.code().value();
        job->failedFolder = e.path1().string();
        finishNow(ProcessingResult::CreateFailed);
        return;
    }
    const bool viewing = job->launchMode == LaunchMode::ViewFile;
    if (viewing) model->viewFolderName = job->viewFolderName;

    lastPermille.store(-1);
    StartWorker(true, [this, job, viewing] {
        Outcome outcome;
        outcome.result = viewing ? ViewingWorker(*job) : ProcessFileWorker(*job);
        return outcome;
    });
}

ProcessingResult Controller::ViewingWorker(FileJob& job) {
    using Use = TempDirListener::CopyPlace::Use;
    const std::string name = FileNamePart(job.output);
    // A copy in use is never replaced while it may hold a save its encrypted file does not: it is
    // shown as it is, and the watcher goes on writing each save back. This may write back a large
    // file, so it runs here rather than on the GUI thread.
    const TempDirListener::CopyPlace place = tempDirListener->ViewAgain(
        name, job.viewFolderName, job.source, job.keyGuid, job.mode == ProcessingMode::DecryptWithKey);
    if (place.use == Use::ShowAsIs) {
        ReuseViewingCopy(job);
        return ProcessingResult::Decrypted;
    }
    if (place.use == Use::Unwritten) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR,
               "Changes of the earlier viewing copy could not be written back; the copy is kept.");
        return ProcessingResult::EarlierCopyKept;
    }
    // The encrypted file is opened once, in its folder opened once: what is recorded of it (a
    // write-back replaces only this file in this state) and what the copy is decrypted from are
    // that one open file, whatever its path names meanwhile. Whether it may be written back
    // decides the copy's mode and what the user is told.
    try {
        job.folder = std::make_shared<OpenedFolder>(job.source);
        job.opened = std::make_shared<OpenedFile>(*job.folder);
    } catch (const std::system_error& e) {
        job.error = e.code().value();
        RemoveEmptyCopyFolder(job.output);
        return MapDecryptionError(e, job.mode == ProcessingMode::DecryptWithPassphrase);
    }
    // A digest that reads the whole file (one without an integrity hash) is computed by the
    // listener in the background once the copy is shown, and kept only while the file is still
    // this one (same device, inode and status).
    job.sourceIdentity = job.opened->Identity(WholeFileDigest::Defer);
    job.writeBackRefusal = WriteBackRefusal(*job.folder, job.opened->Status());
    if (sourceTakenHook) sourceTakenHook();
    // The new copy is decrypted beside the copy, which stays as it is, with its record, until the
    // new one is complete: a failure leaves both as they were.
    job.decryptTo = TempDirListener::NewCopyPath(job.output);
    ProcessingResult result = ProcessFileWorker(job);
    job.opened.reset();
    job.folder.reset();
    if (result != ProcessingResult::Decrypted) {
        ::unlink(job.decryptTo.c_str());
        RemoveEmptyCopyFolder(job.output);
        return result;
    }
    switch (tempDirListener->InstallCopy(place, name, job.viewFolderName, job.source, job.decryptTo, job.keyGuid,
                                         job.passphraseDerived, job.sourceIdentity)) {
    case TempDirListener::Installed::Yes: job.recorded = true; break;
    case TempDirListener::Installed::CopyShownAsIs: ReuseViewingCopy(job); break;
    case TempDirListener::Installed::Failed:
        job.error = errno != 0 ? errno : EIO;
        result = ProcessingResult::CreateFailed;
        RemoveEmptyCopyFolder(job.output);
        break;
    }
    return result;
}

void Controller::CreateNewKey() {
    auto job = std::make_shared<KeyJob>();
    job->name = model->newKeyName;
    job->passphrase = model->newKeyPassphrase;
    Wipe(model->newKeyPassphrase);
    if (job->name.empty()) {
        model->SetResult(static_cast<int>(ProcessingResult::EmptyKeyName));
    } else if (config->KeyNameExists(job->name)) {
        model->SetResult(static_cast<int>(ProcessingResult::KeyNameExists));
    } else if (!IsStrongPassphrase(job->passphrase)) {
        model->SetResult(static_cast<int>(ProcessingResult::WeakPassphrase));
    } else {
        work.RunOrQueue([this, job] { StartKeyJob(job); });
    }
}

void Controller::StartKeyJob(std::shared_ptr<KeyJob> job) {
    if (stopRequested.load()) return;
    work.BeginJob();
    runningFileJob.reset();
    try {
        StartWorker(false, [this, job] { return CreateKeyWorker(*job); });
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot start key creation: %s", error.what());
        FinishWithoutWorker(ProcessingResult::GenericError);
    }
}

void Controller::StartWorker(bool isFileJob, std::function<Outcome()> body) {
    work.StartThread([this, isFileJob, body = std::move(body)] {
        Outcome outcome;
        outcome.isFileJob = isFileJob;
        try {
            outcome = body();
            outcome.isFileJob = isFileJob;
        } catch (const std::exception& error) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Worker failed: %s", error.what());
            outcome.result = ProcessingResult::GenericError;
        } catch (...) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Worker failed.");
            outcome.result = ProcessingResult::GenericError;
        }
        events.CallAfter([this, outcome] { Guarded("worker result", [&] { OnWorkerDone(outcome); }); });
    });
}

void Controller::OnWorkerDone(const Outcome& outcome) {
    work.Join();
    const std::shared_ptr<FileJob> job = outcome.isFileJob ? runningFileJob : nullptr;
    try {
        if (job && outcome.result == ProcessingResult::Decrypted && job->mode == ProcessingMode::DecryptWithPassphrase &&
            job->launchMode == LaunchMode::NoFile) {
            // The file's key is stored now; the window offers a new choice unless the user has
            // picked another file meanwhile.
            if (model->filePath == job->source) {
                model->processingMode = static_cast<std::int32_t>(ProcessingMode::None);
                model->filePath.clear();
            }
            model->RefreshKeys();
        }
        if (!outcome.isFileJob && outcome.result == ProcessingResult::KeyCreated) {
            const auto mode = static_cast<ProcessingMode>(model->processingMode);
            if (mode == ProcessingMode::None || mode == ProcessingMode::Encrypt) model->keyGuid = outcome.newKeyGuid;
            model->RefreshKeys();
        }
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot apply the result: %s", error.what());
    }
    // The result is reported in every case, so that the next request can start.
    awaitingResult = true;
    finishedOutcome = outcome;
    model->SetResult(static_cast<int>(outcome.result), job ? std::optional<std::string>(job->output) : std::nullopt);
}

void Controller::ReuseViewingCopy(FileJob& job) {
    // Writing the copy anew (same content, new file) would make an editor that shows it, with
    // unsaved changes say, offer to reload it or warn of a change on disk.
    job.reused = true;
    // Whether its changes may be written back may have changed since (the file made read-only,
    // say): the copy's mode follows, without touching its content or times.
    job.writeBackRefusal = FindWriteBackTarget(job.source).refusal;
    struct stat status {};
    const mode_t wanted = job.writeBackRefusal != 0 ? 0400 : 0600;
    if (::stat(job.output.c_str(), &status) == 0 && (status.st_mode & 07777) != wanted) {
        SetReadOnly(job.launchMode, job.writeBackRefusal, job.output);
    }
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "The viewing copy is shown again as it is.");
}

ProcessingResult Controller::ProcessFileWorker(const FileJob& job) {
    switch (job.mode) {
    case ProcessingMode::Encrypt: return EncryptFile(job);
    case ProcessingMode::DecryptWithPassphrase: return DecryptFileWithPassphrase(job);
    case ProcessingMode::DecryptWithKey: return DecryptFileWithKey(job);
    default:
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Unrecognized file processing mode: %d", static_cast<int>(job.mode));
        return ProcessingResult::None;
    }
}

ProcessingResult Controller::EncryptFile(const FileJob& job) {
    std::error_code error;
    if (!std::filesystem::exists(job.source, error) || error) return ProcessingResult::FileDoesNotExist;
    Key key;
    if (!config->GetKey(job.keyGuid, key)) return ProcessingResult::KeyNotAvailable;
    try {
        engine->EncryptWithKey(job.source, job.output, key, 1, ProgressReporter());
        config->SetLastUsedKey(kLastUsedTarget, job.keyGuid);
        return ProcessingResult::Encrypted;
    } catch (const std::system_error& e) {
        // Stopped by the end of the program: the core has removed its partial output, and there
        // is nothing to report.
        if (e.code() == std::errc::operation_canceled) return ProcessingResult::None;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Unable to encrypt file with existing key: ErrorCode %d - %s", e.code().value(),
               e.what());
        NoteWriteError(job.error, job.refusedLink, job.written, e);
        return ProcessingResult::CreateFailed;
    }
}

ProcessingResult Controller::DecryptFileWithPassphrase(const FileJob& job) {
    const std::string& output = job.decryptTo.empty() ? job.output : job.decryptTo;
    try {
        ClearReadOnly(output);
        if (job.opened) {
            engine->DecryptAndStoreKey(*job.opened, output, job.passphrase, ProgressReporter());
        } else {
            engine->DecryptAndStoreKey(job.source, output, job.passphrase, ProgressReporter());
        }
        SetReadOnly(job.launchMode, job.writeBackRefusal, output);
        return ProcessingResult::Decrypted;
    } catch (const std::system_error& e) {
        NoteWriteError(job.error, job.refusedLink, job.written, e);
        return MapDecryptionError(e, true);
    }
}

ProcessingResult Controller::DecryptFileWithKey(const FileJob& job) {
    const std::string& output = job.decryptTo.empty() ? job.output : job.decryptTo;
    try {
        Key key;
        if (!config->GetKey(job.keyGuid, key)) return ProcessingResult::KeyNotAvailable;
        ClearReadOnly(output);
        if (job.opened) {
            engine->DecryptWithKey(*job.opened, output, key, ProgressReporter());
        } else {
            engine->DecryptWithKey(job.source, output, key, ProgressReporter());
        }
        SetReadOnly(job.launchMode, job.writeBackRefusal, output);
        return ProcessingResult::Decrypted;
    } catch (const std::system_error& e) {
        NoteWriteError(job.error, job.refusedLink, job.written, e);
        return MapDecryptionError(e, false);
    }
}

ProcessingResult Controller::MapDecryptionError(const std::system_error& error, bool withPassphrase) {
    const std::error_code& code = error.code();
    // A stop asked for by the end of the program: the file was not decrypted, and nothing
    // is reported.
    if (code == std::errc::operation_canceled) return ProcessingResult::None;
    if (code == std::errc::operation_not_permitted) return ProcessingResult::WrongPassphrase;
    if (code == std::errc::illegal_byte_sequence) return ProcessingResult::IntegrityError;
    if (withPassphrase) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Unable to decrypt file: ErrorCode %d - %s", code.value(), error.what());
    } else {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Unable to decrypt with stored key: ErrorCode %d - %s", code.value(),
               error.what());
    }
    return ProcessingResult::CreateFailed;
}

Controller::Outcome Controller::CreateKeyWorker(const KeyJob& job) {
    Outcome outcome;
    outcome.isFileJob = false;
    try {
        const KeyItem item = engine->CreateKey(job.name, job.passphrase);
        outcome.result = ProcessingResult::KeyCreated;
        outcome.newKeyGuid = item.guid;
    } catch (const std::system_error& e) {
        outcome.result = ProcessingResult::GenericError;
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Unable to create new key: ErrorCode %d - %s", e.code().value(), e.what());
    }
    return outcome;
}

void Controller::ClearReadOnly(const std::string& path) {
    if (::access(path.c_str(), R_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
        if (::chmod(path.c_str(), 0600) != 0) {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to clear read-only flag from file.");
        }
    }
}

void Controller::SetReadOnly(LaunchMode launchMode, int writeBackRefusal, const std::string& output) {
    if (launchMode != LaunchMode::ViewFile) return;
    // A viewing copy is plain text of a protected file: readable by its owner alone, and
    // read-only when its changes could not or must not be written back: the encrypted file (the
    // one a link names) or its folder may not be written by the user, the file system is
    // read-only, or the file has more than one name.
    if (writeBackRefusal != 0) {
        if (::chmod(output.c_str(), 0400) != 0) {
            ob_log(OB_LOGGER(), OB_LOG_INFO, "Failed to set read-only access for decrypted file.");
        }
    } else if (::chmod(output.c_str(), 0600) != 0) {
        ob_log(OB_LOGGER(), OB_LOG_INFO, "Failed to make the decrypted file private.");
    }
}

ProgressFunction Controller::ProgressReporter() {
    return std::function<bool(float)>([this](float fraction) { return OnProgress(fraction); });
}

bool Controller::OnProgress(float fraction) {
    if (stopRequested.load() || jobCancelled.load()) return true;
    // The display moves in thousandths; a fraction that changes none is not sent on.
    const int permille = static_cast<int>(fraction * 1000.0f);
    if (lastPermille.exchange(permille) != permille) {
        events.CallAfter([this, fraction] { Guarded("progress", [&] { ForwardProgress(fraction); }); });
    }
    return false;
}

void Controller::ForwardProgress(float fraction) {
    if (cryptView) services.windows->ShowProgress(cryptView.get(), fraction);
}

// ---------------------------------------------------------------------------------------------
// Results

void Controller::OnProcessingFinished() {
    auto result = static_cast<ProcessingResult>(model->result);
    std::shared_ptr<FileJob> job;
    bool workerReported = false;
    if (awaitingResult) {
        // The first ProcessingFinished after a worker reported is that worker's.
        awaitingResult = false;
        workerReported = true;
        if (finishedOutcome) result = finishedOutcome->result;
        finishedOutcome.reset();
        job = std::move(runningFileJob);
        work.EndJob();
    }
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Crypto finished, result: %d", static_cast<int>(result));
    if (workerReported) {
        // Requests that waited for this one start once this reaction is over.
        events.CallAfter([this] { Guarded("queued request", [&] { work.StartNext(); }); });
        // A stopped operation leaves nothing to watch.
        if (result == ProcessingResult::None) AfterWindowClosed();
    }

    const bool fileGiven = model->launchMode == static_cast<std::int32_t>(LaunchMode::FileGiven);
    const bool viewing = model->launchMode == static_cast<std::int32_t>(LaunchMode::ViewFile);
    switch (result) {
    case ProcessingResult::None: break;
    case ProcessingResult::FileDoesNotExist: ShowCriticalError("error_does_not_exist"); break;
    case ProcessingResult::WeakPassphrase: ShowError("error_weak_passphrase"); break;
    case ProcessingResult::CreateFailed: ShowCreateFailed(job.get()); break;
    case ProcessingResult::WrongPassphrase: ShowError("error_passphrase"); break;
    case ProcessingResult::IntegrityError: ShowCriticalError("error_integrity"); break;
    case ProcessingResult::EmptyKeyName: ShowError("error_empty_keyname"); break;
    case ProcessingResult::KeyNotAvailable: ShowCriticalError("error_kek_not_available"); break;
    case ProcessingResult::GenericError: ShowError("error_generic"); break;
    case ProcessingResult::Encrypted:
        ShowNotification(Localize("notification_encrypt"), model->outputPath);
        if (fileGiven) Quit();
        break;
    case ProcessingResult::Decrypted:
        if (viewing) {
            if (job) {
                OnViewingCopyDecrypted(*job);
            } else {
                FileJob current;
                current.mode = static_cast<ProcessingMode>(model->processingMode);
                current.source = model->filePath;
                current.output = model->outputPath;
                current.viewFolderName = model->viewFolderName;
                current.keyGuid = model->keyGuid;
                current.passphraseDerived = model->passphraseDerived;
                OnViewingCopyDecrypted(current);
            }
        } else {
            ShowNotification(Localize("notification_decrypt"), model->outputPath);
            if (fileGiven) Quit();
        }
        break;
    case ProcessingResult::KeyCreated: CloseCreateKeyView(); break;
    case ProcessingResult::KeyDeleted: break;
    case ProcessingResult::KeyRenamed: CloseRenameKeyView(); break;
    case ProcessingResult::KeyNameExists: ShowError("error_keyname_exists"); break;
    case ProcessingResult::EarlierCopyKept: ShowEarlierCopyKept(model->outputPath, job ? job->source : model->filePath); break;
    }
}

}  // namespace vexmor::obpyx
