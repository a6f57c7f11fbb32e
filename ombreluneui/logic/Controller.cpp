// The Controller's dispatch of every Subject, its windows and dialogs, the key operations that
// run on the GUI thread and the end of the program. What it tells the user (boxes,
// notifications, the splash screen) is in UserMessages.cpp, its jobs and their results in
// Jobs.cpp, the viewing road in ViewingStart.cpp.
#include "Controller.h"

#include "IConfig.h"
#include "Localizer.h"
#include "ModalScope.h"
#include "Rules.h"
#include "wxHelper.h"

#include "ob_logger.h"

#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <stdexcept>

OB_LOG_CATEGORY("UI Controller")

namespace vexmor::obpyx {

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

bool Controller::HandOverToRunningInstance(const std::string& path) {
    if (!services.instanceLock->IsAnotherRunning()) return false;
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Found running 'open file' process.");
    std::unique_ptr<IOpenFileClient> client = services.channel->CreateClient();
    return client->Connect() && client->SendPath(wxHelper::FromUtf8(path));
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
    case Subject::CommandLineError: ShowCommandLineError(args); break;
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
    case Subject::EncryptionStateError: ShowEncryptionStateError(args); break;
    case Subject::WriteBackFailed: ShowWriteBackFailures(); break;
    case Subject::UnusableFileName: ShowUnusableFileName(); break;
    default:
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Unrecognized notification received. Subject: %d", static_cast<int>(subject));
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Windows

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

}  // namespace vexmor::obpyx
