#include "Controller.h"

#include "ErrorReason.h"
#include "IConfig.h"
#include "Key.h"
#include "Localizer.h"
#include "LockedCryptoEngine.h"
#include "Rules.h"
#include "TempDirListener.h"
#include "WriteBackTarget.h"
#include "wxHelper.h"

#include "ob_logger.h"
#include "ob_utils.h"

#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/splash.h>
#include <wx/utils.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Counts an open message box or modal dialog for as long as it is shown.
class ModalScope {
public:
    explicit ModalScope(int& depth) : depth_(depth) { ++depth_; }
    ~ModalScope() { --depth_; }
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

private:
    int& depth_;
};

std::string FileNamePart(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

}  // namespace

Controller::FileJob::FileJob(const FileJob& other) = default;
Controller::FileJob::~FileJob() { Wipe(passphrase); }
Controller::KeyJob::KeyJob(const KeyJob& other) = default;
Controller::KeyJob::~KeyJob() { Wipe(passphrase); }

Controller::Controller(Model* model, IConfig* config, LockedCryptoEngine* engine,
                       TempDirListener* tempDirListener, const ControllerServices& services)
    : app(services.application),
      config(config),
      engine(engine),
      model(model),
      tempDirListener(tempDirListener),
      services(services),
      work(events, stopRequested,
           [this](const char* where, const std::function<void()>& action) { Guarded(where, action); }) {
    model->AddObserver(this);
}

Controller::~Controller() {
    model->RemoveObserver(this);
    if (openFileServer) openFileServer->RemoveObserver(this);
    StopWorker();
    openFileServer.reset();
    if (timer) timer->Stop();
    timer.reset();
}

void Controller::StopWorker() {
    stopRequested.store(true);
    work.Join();
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void Controller::Notify(Subject subject, const std::vector<std::string>& args) {
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Notification received. Subject: %d", static_cast<int>(subject));
    Guarded("notification", [&] { Dispatch(subject, args); });
}

void Controller::Guarded(const char* where, const std::function<void()>& action) {
    try {
        action();
        return;
    } catch (const std::exception& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Unexpected error in %s: %s", where, error.what());
    } catch (...) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Unexpected error in %s.", where);
    }
    try {
        ShowError("error_generic");
    } catch (...) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot show the error message.");
    }
}

void Controller::OpenAfterwards(std::function<void()> open) {
    // The dialog opens on the next pass of the event loop: the handler that asked for it (a
    // button pressed, perhaps through the accessibility bus, whose caller waits for the press to
    // return) returns first, instead of running the dialog's modal loop inside it.
    events.CallAfter([this, open = std::move(open)] { Guarded("dialog", open); });
}

void Controller::Dispatch(Subject subject, const std::vector<std::string>& args) {
    switch (subject) {
    case Subject::Quit: Quit(); break;
    case Subject::ShowCryptView: ShowCryptView(); break;
    case Subject::OpenFile: OpenFile(); break;
    case Subject::OpenFileRequest:
        if (args.size() == 1) {
            const std::string path = args[0];
            work.RunOrQueue([this, path] { OpenOrWait(path); });
        } else {
            ob_log(OB_LOGGER(), OB_LOG_ERROR, "Notification to open file over IPC with missing file info received.");
        }
        break;
    case Subject::ShowAbout: OpenAfterwards([this] { ShowAboutView(); }); break;
    case Subject::KeyListChanged: break;
    case Subject::CommandLineError:
        if (args.size() == 1) {
            // A path the system cannot look up: named, with the reason.
            struct stat status;
            const int error = ::lstat(args[0].c_str(), &status) == 0 ? 0 : errno;
            if (error != 0 && error != ENOENT) {
                ShowCriticalMessage(wxHelper::ToUtf8(wxString::Format(wxHelper::Localize("error_command_line_reason"),
                                                                      wxHelper::FromUtf8(args[0]),
                                                                      wxHelper::FromUtf8(ErrorReason(error)))));
                break;
            }
        }
        ShowCriticalError("error_command_line");
        break;
    case Subject::BrowseFile: OpenAfterwards([this] { BrowseFile(); }); break;
    case Subject::ProcessFile: CreateFile(); break;
    case Subject::CloseAbout: CloseAboutView(); break;
    case Subject::KeyNotAvailable: ShowCriticalError("error_kek_not_available"); break;
    case Subject::ProcessingFinished: OnProcessingFinished(); break;
    case Subject::MultipleFiles: ShowCriticalError("error_multiple_files"); break;
    case Subject::ShowCreateKey: OpenAfterwards([this] { ShowCreateKeyView(); }); break;
    case Subject::CloseCreateKey: CloseCreateKeyView(); break;
    case Subject::CreateKey: CreateNewKey(); break;
    case Subject::ShowKeyList: OpenAfterwards([this] { ShowKeyListView(); }); break;
    case Subject::CloseKeyList: CloseKeyListView(); break;
    case Subject::DeleteKey: DeleteKey(); break;
    case Subject::ShowRenameKey: OpenAfterwards([this] { ShowRenameKeyView(); }); break;
    case Subject::CloseRenameKey: CloseRenameKeyView(); break;
    case Subject::RenameKey: RenameKey(); break;
    case Subject::CloseCryptView:
        // Cancel in the main window: the decryption started there with the password stops
        // with it (on the viewing road the others start without the window).
        if (work.IsJobInProgress() && runningFileJob && runningFileJob->mode == ProcessingMode::DecryptWithPassphrase) {
            jobCancelled.store(true);
        }
        CloseCryptView();
        break;
    case Subject::EncryptionStateError: ShowError("error_encryption_state"); break;
    case Subject::WriteBackFailed: ShowWriteBackFailures(); break;
    case Subject::UnusableFileName: {
        std::string text = Localize("error_file_name_encoding");
        const std::size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, wxHelper::EscapeNonUtf8(model->refusedName));
        ShowCriticalMessage(text);
        break;
    }
    default:
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Unrecognized notification received. Subject: %d", static_cast<int>(subject));
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Windows

namespace {

// The top window as a parent for a new box or dialog: a window that is hidden (a main window
// on its way out, the splash screen) would take the box down with it, so none is used then.
wxWindow* UsableParent(wxWindow* window) {
    if (window && (!window->IsShown() || window->IsBeingDeleted())) return nullptr;
    if (window && window->IsKindOf(wxCLASSINFO(wxSplashScreen))) return nullptr;
    return window;
}

}  // namespace

void Controller::ShowCryptView() {
    if (!cryptView) {
        BuiltWindow<wxFrame> built = services.windows->CreateMainWindow(model);
        cryptView = built.window;
        cryptViewObservers = built.observable;
        cryptViewObservers->AddObserver(this);
        // On the viewing road the close box closes the window as Cancel does, so that the
        // program learns of it; elsewhere wx's own handling ends the program.
        cryptView->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
            if (model->launchMode == static_cast<std::int32_t>(LaunchMode::ViewFile) && cryptView) {
                Guarded("close", [&] { CloseCryptView(); });
            } else {
                event.Skip();
            }
        });
    }
    wxFrame* window = cryptView.get();
    app->SetTopWindow(window);
    window->Show(true);
}

void Controller::CloseCryptView() {
    if (!cryptView || !cryptView->IsShown()) return;
    wxFrame* window = cryptView.get();
    if (cryptViewObservers) cryptViewObservers->RemoveObserver(this);
    window->Show(false);
    window->Destroy();
    cryptView = nullptr;
    cryptViewObservers = nullptr;
    passwordFile.clear();
    app->SetTopWindow(nullptr);
    // Files handed over while the window asked for a password are served once this reaction is
    // over.
    if (!waitingFiles.empty()) events.CallAfter([this] { Guarded("waiting files", [&] { ServeWaitingFiles(); }); });
    AfterWindowClosed();
}

void Controller::AfterWindowClosed() {
    // Once this reaction is over, a viewing instance with nothing left to watch ends.
    if (openFileServer) events.CallAfter([this] { Guarded("end check", [&] { EndWhenNothingLeft(); }); });
}

void Controller::ShowDialog(DialogKind kind, wxWeakRef<wxDialog>& dialog) {
    if (dialog && dialog->IsShown()) return;
    if (stopRequested.load()) return;  // the program is ending: no new dialog
    // The window beneath the dialog (the main window, or the key list for a dialog opened from
    // it) becomes the top window again when the dialog closes.
    const wxWeakRef<wxWindow> beneath = UsableParent(app->GetTopWindow());
    if (!dialog) {
        BuiltWindow<wxDialog> built = services.windows->CreateDialog(kind, beneath.get(), model);
        dialog = built.window;
        built.observable->AddObserver(this);
    }
    const wxWeakRef<wxDialog> window = dialog.get();
    app->SetTopWindow(window.get());
    LayOutWhole(window.get());
    {
        ModalScope modal(modalDepth);
        window->ShowModal();
    }
    // Its loop has returned: only now is the dialog destroyed. Destroyed from inside the loop,
    // wx could delete it at an idle time that still comes within that loop, and the toolkit
    // touched the freed widget when the loop returned.
    if (window) {
        if (dialog.get() == window.get()) dialog = nullptr;  // its loop ended without CloseDialog
        wxWindow* back = UsableParent(beneath.get());
        app->SetTopWindow(back ? back : cryptView.get());
        window->Destroy();
    }
    LeaveModal();
}

void Controller::LayOutWhole(wxDialog* window) {
    // The dialog takes the whole size its contents ask for, laid out anew at the moment it is
    // shown, and stands over the window it belongs to; its size is not left to an estimate made
    // while it was built, which the toolkit may have taken with other window decorations.
    if (wxSizer* sizer = window->GetSizer()) {
        const wxSize needed = window->ClientToWindowSize(sizer->GetMinSize());
        wxSize size = window->GetSize();
        size.IncTo(needed);
        window->SetMinSize(needed);
        window->SetSize(size);
    }
    window->Layout();
    window->CentreOnParent(wxBOTH);
}

void Controller::CloseDialog(wxWeakRef<wxDialog>& dialog) {
    if (!dialog || !dialog->IsShown()) return;
    wxDialog* window = dialog.get();
    dialog = nullptr;
    // Ends the loop only; ShowDialog destroys the dialog once its loop has returned, and hands
    // the top window back to the window beneath it.
    if (window->IsModal()) {
        window->EndModal(0);
    } else {
        window->Destroy();
    }
}

void Controller::ShowAboutView() { ShowDialog(DialogKind::About, aboutView); }
void Controller::CloseAboutView() { CloseDialog(aboutView); }
void Controller::ShowCreateKeyView() { ShowDialog(DialogKind::CreateKey, createKeyView); }
void Controller::CloseCreateKeyView() { CloseDialog(createKeyView); }
void Controller::ShowKeyListView() { ShowDialog(DialogKind::KeyList, keyListView); }
void Controller::CloseKeyListView() { CloseDialog(keyListView); }
void Controller::ShowRenameKeyView() { ShowDialog(DialogKind::RenameKey, renameKeyView); }
void Controller::CloseRenameKeyView() { CloseDialog(renameKeyView); }

bool Controller::AnyWindowOpen() const {
    return cryptView || aboutView || createKeyView || keyListView || renameKeyView || modalDepth > 0;
}

// ---------------------------------------------------------------------------------------------
// Messages

void Controller::ShowMessage(const std::string& text, bool isError) {
    if (splashScreen && splashScreen->IsShown()) splashScreen->Show(false);
    wxWindow* parent = UsableParent(app->GetTopWindow());
    try {
        const wxString caption = wxHelper::FromUtf8(model->GetProgramName());
        const wxString message = wxHelper::FromUtf8(text);
        ModalScope modal(modalDepth);
        services.messageBox->Show(message, caption, isError ? wxICON_ERROR : wxICON_INFORMATION, parent);
    } catch (const std::system_error& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot show message: ErrorCode %d - %s", error.code().value(), error.what());
    }
    LeaveModal();
    if (cryptView) services.windows->UpdateMainWindow(cryptView.get());
    AfterWindowClosed();
}

void Controller::ShowCriticalMessage(const std::string& text) {
    ShowMessage(text, true);
    // A box closed because the program is ending (Quit, a termination signal) ends it as Quit
    // does.
    if (!cryptView && model->launchMode != static_cast<std::int32_t>(LaunchMode::ViewFile) && !stopRequested.load()) {
        services.processExit->Exit(1);
    }
}

void Controller::ShowError(const char* key) { ShowMessage(Localize(key), true); }

void Controller::ShowCriticalError(const char* key) { ShowCriticalMessage(Localize(key)); }

void Controller::ShowSplashScreen() {
    std::unique_ptr<wxBitmap> bitmap = wxHelper::GetSplashBitmap();
    if (!bitmap || !bitmap->IsOk()) return;  // the loader has logged why
    splashScreen = new wxSplashScreen(*bitmap, wxSPLASH_CENTRE_ON_SCREEN | wxSPLASH_TIMEOUT, 750, nullptr, wxID_ANY,
                                      wxDefaultPosition, wxDefaultSize, wxSIMPLE_BORDER | wxSTAY_ON_TOP);
}

void Controller::ShowNotification(const std::string& title, const std::string& message) {
    services.notifier->Show(wxHelper::FromUtf8(title), wxHelper::FromUtf8(message), wxICON_INFORMATION);
}

void Controller::Tell(const std::string& title, const std::string& message, bool isError) {
    // Without a notification service the user still learns of it, from a box.
    if (!services.notifier->Show(wxHelper::FromUtf8(title), wxHelper::FromUtf8(message),
                                 isError ? wxICON_ERROR : wxICON_INFORMATION)) {
        ShowMessage(message, isError);
    }
}

namespace {

wxString WriteBackReason(const WriteBackFailure& failure) {
    switch (failure.reason) {
    case WriteBackFailure::Reason::KeyMissing: return wxHelper::Localize("write_back_key_missing");
    case WriteBackFailure::Reason::NotTheOpenedFile:
        if (!failure.foundPath.empty() && failure.foundPath != failure.encryptedPath) {
            return wxString::Format(wxHelper::Localize("write_back_leads_elsewhere"),
                                    wxHelper::FromUtf8(failure.foundPath));
        }
        return wxHelper::Localize("write_back_not_the_file");
    case WriteBackFailure::Reason::ChangedSince: return wxHelper::Localize("write_back_changed_since");
    case WriteBackFailure::Reason::LinkInPlace: return wxHelper::Localize("write_back_link_in_place");
    case WriteBackFailure::Reason::KeyDatabaseClosed:
        switch (failure.keyring) {
        case SecretState::NoService: return wxHelper::Localize("write_back_keyring_unavailable");
        case SecretState::Locked: return wxHelper::Localize("write_back_keyring_locked");
        case SecretState::Lost: return wxHelper::Localize("write_back_secret_lost");
        default: return wxHelper::Localize("write_back_keyring_failed");
        }
    case WriteBackFailure::Reason::SystemError:
    case WriteBackFailure::Reason::MadeAnew:
    case WriteBackFailure::Reason::KeptAside:
    case WriteBackFailure::Reason::FilesBeside: break;
    }
    if (failure.error == EMLINK) return wxHelper::Localize("write_back_links");
    if (failure.error == EACCES || failure.error == EPERM) return wxHelper::Localize("write_back_not_permitted");
    return wxHelper::FromUtf8(ErrorReason(failure.error != 0 ? failure.error : EIO));
}

}  // namespace

void Controller::ShowWriteBackFailures() {
    for (const WriteBackFailure& failure : model->TakeWriteBackFailures()) {
        // Three things told on this road are no failures: a file made anew, a file kept aside,
        // files beside an expired copy.
        if (failure.reason == WriteBackFailure::Reason::MadeAnew) {
            const wxString text = wxString::Format(wxHelper::Localize("write_back_made_anew"),
                                                   wxHelper::FromUtf8(failure.encryptedPath));
            Tell(Localize("notification_write_back_made_anew"), wxHelper::ToUtf8(text), false);
            continue;
        }
        if (failure.reason == WriteBackFailure::Reason::KeptAside) {
            const wxString text = wxString::Format(wxHelper::Localize("copy_kept_aside"),
                                                   wxHelper::FromUtf8(failure.encryptedPath),
                                                   wxHelper::FromUtf8(failure.copyPath));
            Tell(Localize("notification_copy_kept_aside"), wxHelper::ToUtf8(text), false);
            continue;
        }
        if (failure.reason == WriteBackFailure::Reason::FilesBeside) {
            wxString files;
            for (const std::string& file : failure.besideFiles) {
                if (!files.empty()) files += ", ";
                files += wxHelper::FromUtf8(file);
            }
            const wxString text = wxString::Format(wxHelper::Localize("files_beside_copy"),
                                                   wxHelper::FromUtf8(failure.copyPath),
                                                   wxHelper::FromUtf8(failure.encryptedPath), files);
            Tell(Localize("notification_files_beside_copy"), wxHelper::ToUtf8(text), false);
            continue;
        }
        const wxString text = wxString::Format(wxHelper::Localize("error_write_back"),
                                               wxHelper::FromUtf8(failure.encryptedPath), WriteBackReason(failure),
                                               wxHelper::FromUtf8(failure.copyPath));
        if (services.notifier->Show(wxHelper::Localize("notification_write_back_failed"), text, wxICON_ERROR))
            continue;
        // Without a notification service the user learns of it from a box.
        QueueWriteBackBox(failure.copyPath, wxHelper::ToUtf8(text));
    }
    ShowWriteBackBoxes();
}

void Controller::QueueWriteBackBox(const std::string& copyPath, const std::string& text) {
    // A copy that fails again and again (each save of an editor) gets one box: the open box
    // already tells this, and a waiting box of the copy takes the latest word.
    if (writeBackBoxOpen && shownWriteBackBox.copyPath == copyPath && shownWriteBackBox.text == text) return;
    for (WriteBackBox& box : writeBackBoxes) {
        if (box.copyPath == copyPath) {
            box.text = text;
            return;
        }
    }
    writeBackBoxes.push_back({copyPath, text});
}

void Controller::ShowWriteBackBoxes() {
    // One box at a time, in the order the failures came: failures reported while a box is open
    // (its loop delivers them) wait for it instead of opening a box on top of it.
    if (writeBackBoxOpen) return;
    struct Closed {
        bool& open;
        ~Closed() { open = false; }
    } closed{writeBackBoxOpen};
    while (!writeBackBoxes.empty() && !stopRequested.load()) {
        shownWriteBackBox = std::move(writeBackBoxes.front());
        writeBackBoxes.pop_front();
        writeBackBoxOpen = true;
        ShowMessage(shownWriteBackBox.text, true);
        writeBackBoxOpen = false;
    }
}

// ---------------------------------------------------------------------------------------------
// Files and keys on the GUI thread

std::string Controller::SelectFile() {
    wxString wildcard = wxHelper::Localize("select_file_extensions");
    wildcard.Replace("%s", "*");
    const wxString title = wxHelper::Localize("crypt_info_select");
    wxString path;
    {
        ModalScope modal(modalDepth);
        path = services.fileSelector->Select(
            title, wildcard, wxFD_OPEN | wxFD_NO_FOLLOW | wxFD_CHANGE_DIR | wxFD_PREVIEW | wxFD_SHOW_HIDDEN,
            cryptView.get());
    }
    LeaveModal();
    return path.empty() ? std::string() : wxHelper::ToUtf8(path);
}

void Controller::BrowseFile() {
    const std::string path = SelectFile();
    if (!path.empty()) model->SetFile(path);
}

void Controller::DeleteKey() {
    if (config->DeleteKey(model->selectedKeyGuid)) {
        model->RefreshKeys();
        model->SetResult(static_cast<int>(ProcessingResult::KeyDeleted));
    } else {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to delete key.");
        model->SetResult(static_cast<int>(ProcessingResult::GenericError));
    }
}

void Controller::RenameKey() {
    if (model->renameKeyName.empty()) {
        model->SetResult(static_cast<int>(ProcessingResult::EmptyKeyName));
        return;
    }
    std::string storedName;
    try {
        storedName = DerivedKeyName(model->renameKeyName);
    } catch (const std::runtime_error&) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to rename key. Unable to make derived kek name.");
        model->SetResult(static_cast<int>(ProcessingResult::GenericError));
        return;
    }
    if (config->RenameKey(model->renameKeyGuid, storedName)) {
        model->RefreshKeys();
        model->SetResult(static_cast<int>(ProcessingResult::KeyRenamed));
    } else {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed to rename key.");
        model->SetResult(static_cast<int>(ProcessingResult::GenericError));
    }
}

void Controller::Quit() {
    stopRequested.store(true);
    // A message box or modal dialog runs a loop of its own, which would keep the program
    // waiting (a signal arrives in whichever loop runs): open boxes, the file dialog and the
    // dialogs are ended, and the main loop is left once no box or dialog is open any more.
    services.messageBox->CloseAll();
    services.fileSelector->CloseAll();
    CloseAboutView();
    CloseCreateKeyView();
    CloseKeyListView();
    CloseRenameKeyView();
    if (modalDepth > 0) {
        exitPending = true;
        return;
    }
    app->ExitMainLoop();
}

void Controller::LeaveModal() {
    if (exitPending && modalDepth == 0) {
        exitPending = false;
        app->ExitMainLoop();
    }
}

// ---------------------------------------------------------------------------------------------
// Workers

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
        // The copy is about to be written again: its earlier record goes first, so that the
        // watcher does not take the half-written copy for an edit. Edits the user made to the
        // earlier copy that could not be written back must not be overwritten, nor a file there
        // that no record names (it is kept aside). This may write back a large file, so it runs
        // here rather than on the GUI thread.
        if (viewing) {
            if (!tempDirListener->PrepareCopyPlace(FileNamePart(job->output), job->viewFolderName, job->source)) {
                ob_log(OB_LOGGER(), OB_LOG_ERROR,
                       "Changes of the earlier viewing copy could not be written back; the copy is kept.");
                outcome.result = ProcessingResult::EarlierCopyKept;
                return outcome;
            }
            // What the copy is decrypted from; a write-back replaces only this file in this state.
            // Whether it may be written back decides the copy's mode and what the user is told.
            job->sourceIdentity = IdentityOf(job->source);
            job->writeBackRefusal = FindWriteBackTarget(job->source).refusal;
        }
        outcome.result = ProcessFileWorker(*job);
        // A first viewing start that failed leaves no empty folder in the cache.
        if (viewing && outcome.result != ProcessingResult::Decrypted) {
            const std::string::size_type slash = job->output.rfind('/');
            if (slash != std::string::npos && slash > 0) ::rmdir(job->output.substr(0, slash).c_str());
        }
        return outcome;
    });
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
        job.error = e.code().value();
        return ProcessingResult::CreateFailed;
    }
}

ProcessingResult Controller::DecryptFileWithPassphrase(const FileJob& job) {
    try {
        ClearReadOnly(job.output);
        engine->DecryptAndStoreKey(job.source, job.output, job.passphrase, ProgressReporter());
        SetReadOnly(job.launchMode, job.writeBackRefusal, job.output);
        return ProcessingResult::Decrypted;
    } catch (const std::system_error& e) {
        job.error = e.code().value();
        return MapDecryptionError(e, true);
    }
}

ProcessingResult Controller::DecryptFileWithKey(const FileJob& job) {
    try {
        Key key;
        if (!config->GetKey(job.keyGuid, key)) return ProcessingResult::KeyNotAvailable;
        ClearReadOnly(job.output);
        engine->DecryptWithKey(job.source, job.output, key, ProgressReporter());
        SetReadOnly(job.launchMode, job.writeBackRefusal, job.output);
        return ProcessingResult::Decrypted;
    } catch (const std::system_error& e) {
        job.error = e.code().value();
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
    case ProcessingResult::CreateFailed:
        if (job && job->error != 0 && !job->failedFolder.empty()) {
            const wxString text = wxString::Format(wxHelper::Localize("error_create_folder"),
                                                   wxHelper::FromUtf8(job->failedFolder),
                                                   wxHelper::FromUtf8(ErrorReason(job->error)));
            ShowCriticalMessage(wxHelper::ToUtf8(text));
        } else if (job && job->error != 0 && !job->output.empty()) {
            // Which file could not be created, and why.
            const wxString text = wxString::Format(wxHelper::Localize("error_create_file"), wxHelper::FromUtf8(job->output),
                                                   wxHelper::FromUtf8(ErrorReason(job->error)));
            ShowCriticalMessage(wxHelper::ToUtf8(text));
        } else {
            ShowCriticalError("error_create");
        }
        break;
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
    case ProcessingResult::EarlierCopyKept: {
        const std::string source = job ? job->source : model->filePath;
        const wxString text = wxString::Format(wxHelper::Localize("error_earlier_copy_kept"),
                                               wxHelper::FromUtf8(model->outputPath), wxHelper::FromUtf8(source));
        ShowMessage(wxHelper::ToUtf8(text), true);
        break;
    }
    }
}

}  // namespace vexmor::obpyx
