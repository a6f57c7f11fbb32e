// The mediator of the desktop program: the only observer of the windows and of the 'open file'
// server and the first observer of the Model. It opens and closes the windows, shows message
// boxes, desktop notifications and the splash screen, runs file processing and key creation on
// a worker thread, serves the viewing road (single instance, 'open file' channel, 24-hour timer)
// and ends the program.
//
// Threads: everything runs on the GUI thread except the body of the worker, which works only on
// its own copy of the request and hands its outcome back to the GUI thread, where the Model is
// updated, and the calls into the observed-copy listener (which may write a large copy back),
// which run on the same worker thread. The GUI thread never waits for a file operation. One
// worker runs at a time; a request that needs the worker while it is busy waits in a queue and
// is taken up once the running one has been reported.
//
// The members are defined in four files: dispatch, windows, the key operations of the GUI thread
// and the end of the program in Controller.cpp; what is told to the user (boxes, notifications,
// the texts of failures) in UserMessages.cpp; the jobs, their workers and the reaction to their
// results in Jobs.cpp; the viewing road (a start with a file to view, the files handed over, the
// copy opened, the end of an idle viewing instance) in ViewingStart.cpp.
#pragma once

#include "BackgroundWork.h"
#include "ControllerServices.h"
#include "CryptoEngine.h"
#include "IObserver.h"
#include "Links.h"
#include "Model.h"
#include "ObservedFile.h"
#include "Subject.h"

#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/frame.h>
#include <wx/splash.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vexmor::obpyx {

class IConfig;
class LockedCryptoEngine;
class TempDirListener;

class Controller : public IObserver<Subject> {
public:
    // Nothing is owned. Registers itself as the Model's observer.
    Controller(Model* model, IConfig* config, LockedCryptoEngine* engine, TempDirListener* tempDirListener,
               const ControllerServices& services);
    // Stops and joins the worker, then releases the server and the timer.
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Handles one Subject on the GUI thread. Never throws: a failure becomes the generic error
    // message.
    void Notify(Subject subject, const std::vector<std::string>& args) override;

    // Windows.
    void ShowCryptView();
    void CloseCryptView();
    void ShowAboutView();
    void CloseAboutView();
    void ShowCreateKeyView();
    void CloseCreateKeyView();
    void ShowKeyListView();
    void CloseKeyListView();
    void ShowRenameKeyView();
    void CloseRenameKeyView();

    // Messages; text is UTF-8. A critical message ends the process with status 1 when no main
    // window exists and the program is not on the viewing road.
    void ShowMessage(const std::string& text, bool isError);
    void ShowCriticalMessage(const std::string& text);
    // The message that tells why the last key-database operation of the calling thread failed
    // when the database could not be used (its file, or the keyring that holds its secret),
    // naming the database; "" when it could be used, so that the failure means what the
    // operation answered (no such key). Callable from any thread.
    std::string KeyDatabaseProblem();
    void ShowSplashScreen();
    void ShowNotification(const std::string& title, const std::string& message);
    // A desktop notification, or a message box when no notification can be shown.
    void Tell(const std::string& title, const std::string& message, bool isError);
    // Tells the user of each write-back the Model holds as failed: a notification, or without
    // a notification service a message box, one at a time.
    void ShowWriteBackFailures();

    // Files and keys.
    std::string SelectFile();
    void BrowseFile();
    void DeleteKey();
    void RenameKey();
    void CreateFile();
    void CreateNewKey();
    void OnProcessingFinished();

    // Viewing road.
    // A start for viewing hands its file to the running viewing instance before it opens the key
    // database (which asks the keyring, a service that may be slow to answer or hang): true when
    // another instance runs and took path, and this process has nothing more to do. Otherwise
    // the start goes on as usual (OpenFile, which tells a failed hand-over).
    bool HandOverToRunningInstance(const std::string& path);
    void OpenFile();
    void OpenEncryptedFile(const std::string& path);
    // The rest of OpenEncryptedFile once it is known whether the file's key is stored: decrypt
    // with it, or ask for the password of a password-derived file, or refuse.
    void OpenDecryptable(const std::string& path, const std::string& guid, std::int32_t derived, bool stored);
    void OnTimer(wxTimerEvent& event);

    // Asks running operations to stop and leaves the event loop.
    void Quit();
    // Asks a running worker to stop and waits for it. Called when the program ends.
    void StopWorker();

    // State, for the end of the program and for tests.
    bool IsWorkerRunning() const { return work.IsThreadRunning(); }
    // True while the worker thread is taken: by a job, or by a task of the listener.
    bool IsBusy() const { return work.IsBusy(); }
    bool IsListenerTaskRunning() const { return work.IsListenerTaskRunning(); }
    std::size_t QueuedRequests() const { return work.Queued(); }
    bool IsStopRequested() const { return stopRequested.load(); }
    wxFrame* GetCryptView() const { return cryptView.get(); }
    wxSplashScreen* GetSplashScreen() const { return splashScreen.get(); }
    // For tests: runs on the worker once a viewing start has taken what it records of the
    // encrypted file, just before the copy is decrypted. Set before the start.
    void SetSourceTakenHook(std::function<void()> hook) { sourceTakenHook = std::move(hook); }

private:
    // Everything a file operation needs, copied when the request is taken.
    struct FileJob {
        FileJob() = default;
        FileJob(const FileJob& other);
        FileJob& operator=(const FileJob& other) = delete;
        ~FileJob();

        ProcessingMode mode = ProcessingMode::None;
        LaunchMode launchMode = LaunchMode::FileGiven;
        std::string source;
        std::string targetPath;
        std::string output;
        std::string viewFolderName;
        std::string keyGuid;
        std::string passphrase;
        std::int32_t passphraseDerived = 0;
        // Viewing road: the encrypted file opened once in its folder opened once, from which the
        // copy is decrypted (held while the worker runs), the file as it was just before that,
        // and why its copy's changes could not be written back then (0: they could).
        std::shared_ptr<OpenedFolder> folder;
        std::shared_ptr<OpenedFile> opened;
        FileIdentity sourceIdentity;
        int writeBackRefusal = 0;
        // Viewing road: the earlier copy was shown again as it was, not decrypted anew.
        bool reused = false;
        // Viewing road: where the new copy is decrypted before it takes the copy's place (the
        // output itself elsewhere), and whether the new copy is recorded already.
        std::string decryptTo;
        bool recorded = false;
        // The errno of an output that could not be created (ProcessingResult::CreateFailed),
        // set by the worker and read after it has reported.
        mutable int error = 0;
        // With error kLinkRefused: the link that was not followed, its owner and why.
        mutable RefusedLink refusedLink;
        // What a write that failed left (a file beside its output, an output that holds its name
        // but is not known to be on disk or lacks its access), set with error.
        mutable WriteOutcome written;
        // The folder of the viewing copy (or the cache folder) that could not be made.
        std::string failedFolder;
    };
    struct KeyJob {
        KeyJob() = default;
        KeyJob(const KeyJob& other);
        KeyJob& operator=(const KeyJob& other) = delete;
        ~KeyJob();

        std::string name;
        std::string passphrase;
    };
    // What a worker hands back to the GUI thread.
    struct Outcome {
        ProcessingResult result = ProcessingResult::None;
        bool isFileJob = true;
        std::string newKeyGuid;
    };

    void Dispatch(Subject subject, const std::vector<std::string>& args);
    // Runs action; a std::exception escaping it is logged and shown as the generic error.
    void Guarded(const char* where, const std::function<void()>& action);

    // Runs open (which shows a modal dialog) on the next pass of the event loop.
    void OpenAfterwards(std::function<void()> open);
    void ShowDialog(DialogKind kind, wxWeakRef<wxDialog>& dialog);
    // Sizes the dialog to what its sizer needs and centres it on its parent, just before it is
    // shown.
    static void LayOutWhole(wxDialog* window);
    void CloseDialog(wxWeakRef<wxDialog>& dialog);
    void ShowError(const char* key);
    void ShowCriticalError(const char* key);
    // The command line named no usable file; args holds the path when there is one.
    void ShowCommandLineError(const std::vector<std::string>& args);
    // A file that could not be examined: named with the reason when the arguments name it.
    void ShowEncryptionStateError(const std::vector<std::string>& args);
    void ShowEncryptionStateError(const std::string& path, int error);
    void ShowUnusableFileName();
    // The output of job (null when none was taken) could not be created.
    void ShowCreateFailed(const FileJob* job);
    void ShowEarlierCopyKept(const std::string& copyPath, const std::string& source);
    bool AnyWindowOpen() const;
    // Leaves the main loop when Quit asked for it while a box or dialog was open.
    void LeaveModal();


    std::shared_ptr<FileJob> TakeFileJob();
    void StartFileJob(std::shared_ptr<FileJob> job);
    void PrepareAndStartFileJob(const std::shared_ptr<FileJob>& job);
    // Reports result as the outcome of the request taken, without a worker.
    void FinishWithoutWorker(ProcessingResult result);
    void StartKeyJob(std::shared_ptr<KeyJob> job);
    void StartWorker(bool isFileJob, std::function<Outcome()> body);
    void OnWorkerDone(const Outcome& outcome);

    // Worker bodies; they touch neither the Model nor a window.
    ProcessingResult ProcessFileWorker(const FileJob& job);
    ProcessingResult EncryptFile(const FileJob& job);
    ProcessingResult DecryptFileWithPassphrase(const FileJob& job);
    ProcessingResult DecryptFileWithKey(const FileJob& job);
    ProcessingResult MapDecryptionError(const std::system_error& error, bool withPassphrase);
    Outcome CreateKeyWorker(const KeyJob& job);
    // Viewing road, on the worker: the earlier copy of the job's file is shown again as it is;
    // its mode follows what may be written back.
    void ReuseViewingCopy(FileJob& job);
    // Viewing road, on the worker: the copy is decrypted beside the copy in use and then put in
    // its place, or the copy is shown as it is, or it holds changes that could not be written
    // back.
    ProcessingResult ViewingWorker(FileJob& job);
    void ClearReadOnly(const std::string& path);
    void SetReadOnly(LaunchMode launchMode, int writeBackRefusal, const std::string& output);
    // Worker thread: asks to stop once stopRequested is set, else forwards the fraction.
    bool OnProgress(float fraction);
    // OnProgress as the progress function of every file operation.
    ProgressFunction ProgressReporter();
    void ForwardProgress(float fraction);

    // Viewing instance: with scan, writes back and ages the observed copies first; ends the
    // program when no copy is left and nothing is going on.
    void CheckObservedCopies(bool scan);
    // Viewing instance, after a window or box has closed: ends the program when nothing is
    // left to watch (no copy, no window, no operation).
    void EndWhenNothingLeft();
    bool NothingGoingOn() const;
    void AfterWindowClosed();

    void OnViewingCopyDecrypted(const FileJob& job);
    // True while the main window asks for the password of a file to view.
    bool PasswordWindowWaits() const;
    // Opens the file for viewing, or, while the main window asks for the password of another
    // file, keeps it for afterwards.
    void OpenOrWait(const std::string& path);
    // Once the password window is gone: the files kept meanwhile, first in line, in their order.
    void ServeWaitingFiles();

    // Failed write-backs told in message boxes.
    struct WriteBackBox {
        std::string copyPath;
        std::string text;
    };
    void QueueWriteBackBox(const std::string& copyPath, const std::string& text);
    void ShowWriteBackBoxes();
    // The default application could not open the copy: it goes with its record, and the user is told.
    void OnLaunchFailed(const std::string& name, const std::string& hash, const std::string& source,
                        const std::string& copyPath);
    // The default application could not open the copy of source: which file, and that no
    // application is set for its type (noApplicationFor) when that is why.
    void ShowLaunchFailed(const std::string& source, const std::string& noApplicationFor);
    bool StartViewingInstance();
    // A viewing start that can neither hand its file over nor serve: the generic message, then
    // the process ends with status 1.
    // With the folders that could not hold the socket, the message names them and why.
    void FailViewingStart(const char* why, const std::vector<SocketFolderProblem>& problems = {});

    IApplication* app;
    wxWeakRef<wxDialog> aboutView;
    wxWeakRef<wxDialog> createKeyView;
    wxWeakRef<wxDialog> keyListView;
    wxWeakRef<wxDialog> renameKeyView;
    wxWeakRef<wxFrame> cryptView;
    Observable<Subject>* cryptViewObservers = nullptr;
    wxWeakRef<wxSplashScreen> splashScreen;
    std::unique_ptr<wxTimer> timer;
    IConfig* config;
    LockedCryptoEngine* engine;
    Model* model;
    TempDirListener* tempDirListener;
    ControllerServices services;
    std::unique_ptr<IOpenFileServer> openFileServer;
    std::atomic<bool> stopRequested{false};
    std::function<void()> sourceTakenHook;
    // Asks the running file operation alone to stop (Cancel in the window that started it).
    std::atomic<bool> jobCancelled{false};

    // Receives the worker's outcome and its progress on the GUI thread; lives as long as the
    // Controller, which joins the worker before it goes.
    wxEvtHandler events;
    // The worker thread and the requests that wait for it.
    BackgroundWork work;
    std::atomic<int> lastPermille{-1};
    bool awaitingResult = false;
    std::optional<Outcome> finishedOutcome;
    std::shared_ptr<FileJob> runningFileJob;
    // The file to view whose password the main window asks for, "" when it asks for none.
    std::string passwordFile;
    // Files handed over while the password window waits, in the order they came.
    std::deque<std::string> waitingFiles;
    // Boxes of failed write-backs waiting for the open one, and the open one.
    std::deque<WriteBackBox> writeBackBoxes;
    WriteBackBox shownWriteBackBox;
    bool writeBackBoxOpen = false;
    // Message boxes and modal dialogs currently open.
    int modalDepth = 0;
    bool exitPending = false;
};

}  // namespace vexmor::obpyx
