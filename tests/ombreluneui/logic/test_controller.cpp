// The Controller inside a real event loop, with the real windows, key database, Secret Service,
// engine and observed-copy listener. Recording stand-ins take the place of what must not run in
// a test: the answer of a message box, the end of the process, the notification service, the
// default application, the file dialog, the single-instance lock and the 'open file' channel.
#include "Config.h"
#include "Controller.h"
#include "ErrorReason.h"
#include "Links.h"
#include "LockedConfig.h"
#include "LockedCryptoEngine.h"
#include "Localizer.h"
#include "Model.h"
#include "ErrorReason.h"
#include "OpenedFolder.h"
#include "Paths.h"
#include "TempDirListener.h"
#include "UserSecret.h"
#include "WriteBack.h"
#include "WriteBackFailure.h"
#include "WindowFactory.h"
#include "ui_test_support.h"
#include "key_store_stack.h"
#include "wxHelper.h"

#include "ob_providers.h"
#include "ob_types.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/splash.h>
#include <wx/button.h>
#include <wx/modalhook.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <wx/thread.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace vexmor::obpyx {
namespace {

// The limit of a wait for work that derives keys from passwords (a quarter of a GiB each, several
// per step): minutes on a machine under heavy load, nothing when it comes.
constexpr int kKeyDerivations = 300000;

using test::PumpEvents;
using test::PumpUntil;
using test::KeyStoreStack;

constexpr const char* kPassphrase = "Viewer#Pass1";

std::string U8(const wxString& text) { return wxHelper::ToUtf8(text); }

// ---- Recording stand-ins -------------------------------------------------------------------

struct FakeApplication : IApplication {
    wxWeakRef<wxWindow> top;
    int exitLoops = 0;
    std::vector<bool> exitOnFrameDelete;
    wxWindow* GetTopWindow() override { return top.get(); }
    void SetTopWindow(wxWindow* window) override { top = window; }
    void ExitMainLoop() override { ++exitLoops; }
    void SetExitOnFrameDelete(bool exit) override { exitOnFrameDelete.push_back(exit); }
};

struct Box {
    std::string message;
    std::string caption;
    long style;
    wxWindow* parent;
};

struct FakeMessageBox : IMessageBox {
    std::vector<Box> shown;
    std::function<void()> whileShown;
    int closeCalls = 0;
    void Show(const wxString& message, const wxString& caption, long style, wxWindow* parent) override {
        shown.push_back({U8(message), U8(caption), style, parent});
        if (whileShown) whileShown();
    }
    void CloseAll() override { ++closeCalls; }
};

struct FakeExit : IProcessExit {
    std::vector<int> statuses;
    void Exit(int status) override { statuses.push_back(status); }
};

struct FakeNotifier : INotifier {
    std::vector<std::pair<std::string, std::string>> shown;
    std::vector<long> styles;  // the style of each notification in shown
    bool available = true;     // false: no notification service on the bus
    bool Show(const wxString& title, const wxString& message, long style) override {
        if (!available) return false;
        shown.emplace_back(U8(title), U8(message));
        styles.push_back(style);
        return true;
    }
};

// Records each launch; its outcome is reported when the test ends the launcher (Finish), or at
// once when finishAtOnce holds a value.
struct FakeLauncher : IDocumentLauncher {
    std::vector<std::string> launched;
    std::vector<std::function<void(bool)>> running;
    std::optional<bool> finishAtOnce = true;
    void Launch(const wxString& path, std::function<void(bool)> done) override {
        launched.push_back(U8(path));
        if (finishAtOnce) {
            done(*finishAtOnce);
        } else {
            running.push_back(std::move(done));
        }
    }
    // The type reported as having no application, for documents whose name ends in ".xyz".
    std::string typeWithoutApplication = "chemical/x-xyz";
    std::string TypeWithoutApplication(const wxString& path) override {
        return U8(path).size() > 4 && U8(path).compare(U8(path).size() - 4, 4, ".xyz") == 0 ? typeWithoutApplication
                                                                                          : std::string();
    }
    void Finish(bool success) {
        std::vector<std::function<void(bool)>> ending;
        ending.swap(running);
        for (auto& done : ending) done(success);
    }
};

struct FakeFileSelector : IFileSelector {
    wxString answer;
    wxString title, wildcard;
    int flags = 0;
    int closeCalls = 0;
    void CloseAll() override { ++closeCalls; }
    wxString Select(const wxString& t, const wxString& w, int f, wxWindow*) override {
        title = t;
        wildcard = w;
        flags = f;
        return answer;
    }
};

// The real windows, with a switch that makes the next construction fail.
struct TestWindowFactory : WindowFactory {
    bool failNext = false;
    BuiltWindow<wxDialog> CreateDialog(DialogKind kind, wxWindow* parent, Model* model) override {
        if (failNext) {
            failNext = false;
            throw std::runtime_error("no dialog today");
        }
        return WindowFactory::CreateDialog(kind, parent, model);
    }
};

struct FakeLock : IInstanceLock {
    std::vector<bool> answers;  // successive IsAnotherRunning answers; false once used up
    bool held = false;
    int asked = 0;
    bool IsAnotherRunning() override {
        const bool another = asked < static_cast<int>(answers.size()) ? answers[asked] : false;
        ++asked;
        if (!another) held = true;
        return another;
    }
    bool IsHeld() const override { return held; }
};

struct FakeServer : IOpenFileServer {
    bool startResult = true;
    bool started = false;
    std::vector<SocketFolderProblem> problems;
    bool Start() override {
        started = true;
        return startResult;
    }
    std::vector<SocketFolderProblem> FolderProblems() const override { return problems; }
    void Send(const std::vector<std::string>& args) { NotifyObservers(Subject::OpenFileRequest, args); }
    std::size_t ObserverCount() const { return Observers().size(); }
};

struct FakeClient : IOpenFileClient {
    bool connectResult = true;
    bool sendResult = true;
    std::vector<std::string>* sent = nullptr;
    std::vector<SocketFolderProblem> problems;
    bool Connect() override { return connectResult; }
    std::vector<SocketFolderProblem> FolderProblems() const override { return problems; }
    bool SendPath(const wxString& path) override {
        sent->push_back(U8(path));
        return sendResult;
    }
};

struct FakeChannel : IOpenFileChannelFactory {
    bool startResult = true;
    bool connectResult = true;
    bool sendResult = true;
    int servers = 0;
    int clients = 0;
    FakeServer* lastServer = nullptr;
    std::vector<std::string> sent;
    std::vector<SocketFolderProblem> problems;  // of a server that cannot start, a client that cannot connect
    std::unique_ptr<IOpenFileServer> CreateServer() override {
        ++servers;
        auto server = std::make_unique<FakeServer>();
        server->startResult = startResult;
        if (!startResult) server->problems = problems;
        lastServer = server.get();
        return server;
    }
    std::unique_ptr<IOpenFileClient> CreateClient() override {
        ++clients;
        auto client = std::make_unique<FakeClient>();
        client->connectResult = connectResult;
        client->sendResult = sendResult;
        client->sent = &sent;
        if (!connectResult) client->problems = problems;
        return client;
    }
};

// ---- Files ----------------------------------------------------------------------------------

std::string Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp ? tmp : "/tmp";
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Sha256Hex(const std::string& text) {
    std::uint8_t digest[32];
    if (ob_digest_compute(OB_DIGEST_SHA256, text.data(), text.size(), digest) != 0) return std::string();
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

// Knows which dialogs are inside their ShowModal: wx calls Enter when ShowModal begins and Exit
// when it returns.
struct ModalWatch : wxModalDialogHook {
    std::set<wxDialog*> running;
    int Enter(wxDialog* dialog) override {
        running.insert(dialog);
        return wxID_NONE;
    }
    void Exit(wxDialog* dialog) override { running.erase(dialog); }
};

// ---- Fixture --------------------------------------------------------------------------------

// The suite's key database, noting on which thread it is asked whether a key is stored: that
// asks the keyring, which may take long to answer.
class ThreadNotingConfig : public IConfig {
public:
    explicit ThreadNotingConfig(IConfig* inner) : inner_(inner) {}
    bool KeyExists(const std::string& guid) override {
        ++(wxIsMainThread() ? onGuiThread : elsewhere);
        return inner_->KeyExists(guid);
    }
    bool ListKeys(std::vector<KeyItem>& keys) override { return inner_->ListKeys(keys); }
    bool AddKey(const Key& key, std::string_view passphrase) override { return inner_->AddKey(key, passphrase); }
    bool DeleteKey(const std::string& guid) override { return inner_->DeleteKey(guid); }
    bool GetKey(const std::string& guid, Key& key) override { return inner_->GetKey(guid, key); }
    bool RenameKey(const std::string& guid, const std::string& name) override { return inner_->RenameKey(guid, name); }
    bool KeyNameExists(const std::string& name) override { return inner_->KeyNameExists(name); }
    bool GetKeyPassword(const std::string& guid, std::vector<char>& passphrase) override {
        return inner_->GetKeyPassword(guid, passphrase);
    }
    bool SetLastUsedKey(const std::string& target, const std::string& guid) override {
        return inner_->SetLastUsedKey(target, guid);
    }
    std::string GetLastUsedKey(const std::string& target) override { return inner_->GetLastUsedKey(target); }
    bool AddObservedFile(const std::string& name, const std::string& hash, const std::string& path,
                         const std::string& keyGuid, int format, const std::tm& date, long nanoseconds) override {
        return inner_->AddObservedFile(name, hash, path, keyGuid, format, date, nanoseconds);
    }
    bool UpdateObservedFileDate(const std::string& name, const std::string& hash, const std::tm& date,
                                long nanoseconds) override {
        return inner_->UpdateObservedFileDate(name, hash, date, nanoseconds);
    }
    bool DeleteObservedFile(const std::string& name, const std::string& hash) override {
        return inner_->DeleteObservedFile(name, hash);
    }
    bool UpdateObservedFileSource(const std::string& name, const std::string& hash,
                                  const FileIdentity& source) override {
        return inner_->UpdateObservedFileSource(name, hash, source);
    }
    bool ListObservedFiles(std::vector<ObservedFile>& files) override { return inner_->ListObservedFiles(files); }
    SecretState GetSecretState() override { return inner_->GetSecretState(); }
    int GetLastError() override { return inner_->GetLastError(); }

    std::atomic<int> onGuiThread{0};
    std::atomic<int> elsewhere{0};

private:
    IConfig* inner_;
};

class ControllerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        store_ = std::make_unique<KeyStoreStack>("ObPyxSecretControllerTest");
        config_ = &store_->config;
        engine_ = &store_->engine;
        keyGuid_ = engine_->CreateKey("Controller", kPassphrase).guid;
        ASSERT_FALSE(keyGuid_.empty());
    }
    static void TearDownTestSuite() {
        engine_ = nullptr;
        config_ = nullptr;
        store_.reset();
    }

    void SetUp() override {
        dir_ = Sandbox() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        MakeController();
    }

    // A fresh Model, listener and Controller over the same stand-ins, as a new start would have.
    // controllerConfig, when given, is the key database the Controller alone sees (the Model and
    // the listener keep the suite's).
    void MakeController(IConfig* controllerConfig = nullptr) {
        ASSERT_TRUE(wxTopLevelWindows.empty());
        controller_.reset();
        model_ = std::make_unique<Model>(config_, engine_);
        model_->LoadKeys();
        listener_ = std::make_unique<TempDirListener>(config_, engine_);
        ControllerServices services;
        services.application = &app_;
        services.messageBox = &box_;
        services.processExit = &exit_;
        services.notifier = &notifier_;
        services.launcher = &launcher_;
        services.fileSelector = &selector_;
        services.windows = &windows_;
        services.instanceLock = &lock_;
        services.channel = &channel_;
        controller_ = std::make_unique<Controller>(model_.get(), controllerConfig ? controllerConfig : config_, engine_,
                                                   listener_.get(), services);
    }

    void TearDown() override {
        if (controller_) controller_->CloseCryptView();
        controller_.reset();
        // Windows go before the Model they observe: wx destroys them only when idle.
        for (wxWindow* window : wxTopLevelWindows) window->Destroy();
        EXPECT_TRUE(PumpUntil([] {
            wxTheApp->ProcessIdle();
            return wxTopLevelWindows.empty();
        }));
        listener_.reset();
        model_.reset();
    }

    void SetLaunchMode(LaunchMode mode) { model_->launchMode = static_cast<std::int32_t>(mode); }

    // Views encrypted on the viewing road, with write-back failures told as the program tells
    // them; the copy the application was asked to show, or "" (a failure) when it was not asked.
    std::string ViewWithFailuresTold(const std::string& encrypted) {
        SetLaunchMode(LaunchMode::ViewFile);
        listener_->SetFailureReporter([this](const WriteBackFailure& failure) { model_->ReportWriteBackFailure(failure); });
        model_->filePath = encrypted;
        controller_->Notify(Subject::OpenFile, {});
        if (!WaitIdle() || launcher_.launched.size() != 1u) {
            ADD_FAILURE() << "the copy of " << encrypted << " was not shown once";
            return "";
        }
        return launcher_.launched[0];
    }

    // A viewing start: the file is opened once the first scan of the observed copies has run.
    // Until the file is served: the key looked up, and the decryption started or the password
    // window shown.
    void StartViewing() {
        controller_->Notify(Subject::OpenFile, {});
        EXPECT_TRUE(PumpUntil(
            [&] { return controller_->QueuedRequests() == 0 && !controller_->IsListenerTaskRunning(); }));
    }

    // A fresh viewing instance, with no copy left from earlier tests, started for a file
    // encrypted with a pass-phrase: the main window asks for the password.
    std::string StartViewingPassphraseFile(const std::string& name, const std::string& content,
                                           const std::string& passphrase) {
        std::vector<ObservedFile> files;
        EXPECT_TRUE(config_->ListObservedFiles(files));
        for (const ObservedFile& file : files) config_->DeleteObservedFile(file.name, file.hash);
        MakeController();
        SetLaunchMode(LaunchMode::ViewFile);
        const std::string plain = dir_ + "/" + name;
        WriteFile(plain, content);
        engine_->EncryptWithPassphrase(plain, plain + ".qelvox", passphrase);
        std::filesystem::remove(plain);
        model_->filePath = plain + ".qelvox";
        StartViewing();
        EXPECT_EQ(channel_.servers, 1);
        EXPECT_NE(controller_->GetCryptView(), nullptr);
        return plain + ".qelvox";
    }

    // A plain file encrypted with the suite's key, in the standard format.
    std::string MakeEncrypted(const std::string& name, const std::string& content) {
        const std::string plain = dir_ + "/" + name + ".plain";
        const std::string encrypted = dir_ + "/" + name + ".qelvox";
        WriteFile(plain, content);
        Key key;
        EXPECT_TRUE(config_->GetKey(keyGuid_, key));
        engine_->EncryptWithKey(plain, encrypted, key, 1);
        std::filesystem::remove(plain);
        return encrypted;
    }

    // The one copy opened shows text, and the record of the copy of encrypted names the file it
    // was decrypted from, wherever an exchange with other put that file: its device, inode and
    // digest, and the record's key decrypts it to what the copy shows.
    void ExpectTheCopyShowsTheRecordedFile(const std::string& encrypted, const std::string& other,
                                           const std::string& text) {
        ASSERT_EQ(launcher_.launched.size(), 1u) << (box_.shown.empty() ? "" : box_.shown[0].message);
        const std::string shown = ReadFile(launcher_.launched[0]);
        EXPECT_EQ(shown, text) << "the copy shows another file than the one the start took";
        std::vector<ObservedFile> files;
        ASSERT_TRUE(config_->ListObservedFiles(files));
        const auto record =
            std::find_if(files.begin(), files.end(), [&](const ObservedFile& f) { return f.path == encrypted; });
        ASSERT_NE(record, files.end());
        ASSERT_TRUE(record->source.known);
        std::string named;
        for (const std::string& candidate : {encrypted, other}) {
            struct stat status {};
            ASSERT_EQ(::stat(candidate.c_str(), &status), 0);
            if (status.st_ino == record->source.inode && status.st_dev == record->source.device) named = candidate;
        }
        ASSERT_FALSE(named.empty());
        EXPECT_EQ(record->source.content, OpenedFolder(named).Identity().content);
        Key key;
        ASSERT_TRUE(config_->GetKey(record->keyGuid, key)) << "the key of the file the record names is not stored";
        const std::string plain = dir_ + "/named.plain";
        engine_->DecryptWithKey(named, plain, key);
        EXPECT_EQ(shown, ReadFile(plain)) << "the copy shows another file than the one its record names";
    }

    // Puts a file request into the Model as the main window would leave it.
    void Request(ProcessingMode mode, const std::string& path, const std::string& target,
                 const std::string& passphrase = std::string()) {
        model_->filePath = path;
        model_->processingMode = static_cast<std::int32_t>(mode);
        model_->keyGuid = keyGuid_;
        model_->passphraseDerived = 1;
        model_->targetPath = target;
        model_->passphrase = passphrase;
    }

    // Runs steps once, from inside the modal loop of the next dialog that becomes the top window
    // (a timer looks every few milliseconds, so the steps run as the dialog's own loop delivers
    // events).
    void WhenDialogShown(std::function<void(wxDialog*)> steps) {
        auto timer = std::make_unique<wxTimer>();
        wxTimer* self = timer.get();
        auto pending = std::make_shared<std::function<void(wxDialog*)>>(std::move(steps));
        timer->Bind(wxEVT_TIMER, [this, self, pending](wxTimerEvent&) {
            auto* dialog = dynamic_cast<wxDialog*>(app_.GetTopWindow());
            if (!dialog || !dialog->IsModal() || !*pending) return;
            self->Stop();
            const auto run = std::move(*pending);
            *pending = nullptr;
            run(dialog);
        });
        timer->Start(5);
        dialogTimers_.push_back(std::move(timer));
    }

    bool WaitIdle(int ms = 60000) {
        return PumpUntil([&] { return !controller_->IsBusy() && controller_->QueuedRequests() == 0; }, ms);
    }

    // The text of the first notification that names path, if one was shown.
    std::optional<std::string> NotificationAbout(const std::string& path) const {
        for (const auto& shown : notifier_.shown) {
            if (shown.second.find(path) != std::string::npos) return shown.second;
        }
        return std::nullopt;
    }

    static std::unique_ptr<KeyStoreStack> store_;
    static LockedConfig* config_;  // the store's
    static LockedCryptoEngine* engine_;  // the store's
    static std::string keyGuid_;

    std::string dir_;
    FakeApplication app_;
    FakeMessageBox box_;
    FakeExit exit_;
    FakeNotifier notifier_;
    FakeLauncher launcher_;
    FakeFileSelector selector_;
    TestWindowFactory windows_;
    FakeLock lock_;
    FakeChannel channel_;
    std::unique_ptr<Model> model_;
    std::unique_ptr<TempDirListener> listener_;
    std::unique_ptr<Controller> controller_;
    std::vector<std::unique_ptr<wxTimer>> dialogTimers_;
};

std::unique_ptr<KeyStoreStack> ControllerTest::store_;
LockedConfig* ControllerTest::config_ = nullptr;
LockedCryptoEngine* ControllerTest::engine_ = nullptr;
std::string ControllerTest::keyGuid_;

// ---- Dispatch and messages ------------------------------------------------------------------

TEST_F(ControllerTest, CriticalMessagesEndTheProcessOnlyWithoutMainWindowOffTheViewingRoad) {
    struct Case {
        Subject subject;
        const char* key;
        LaunchMode mode;
        bool withWindow;
        bool exits;
    } cases[] = {
        {Subject::CommandLineError, "error_command_line", LaunchMode::FileGiven, false, true},
        {Subject::CommandLineError, "error_command_line", LaunchMode::FileGiven, true, false},
        {Subject::KeyNotAvailable, "error_kek_not_available", LaunchMode::NoFile, false, true},
        {Subject::KeyNotAvailable, "error_kek_not_available", LaunchMode::ViewFile, false, false},
        {Subject::MultipleFiles, "error_multiple_files", LaunchMode::NoFile, true, false},
        {Subject::MultipleFiles, "error_multiple_files", LaunchMode::FileGiven, false, true},
        {Subject::EncryptionStateError, "error_encryption_state", LaunchMode::FileGiven, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        box_.shown.clear();
        exit_.statuses.clear();
        SetLaunchMode(c.mode);
        if (c.withWindow) controller_->ShowCryptView();
        controller_->Notify(c.subject, {});
        ASSERT_EQ(box_.shown.size(), 1u);
        EXPECT_EQ(box_.shown[0].message, Localize(c.key));
        EXPECT_EQ(box_.shown[0].caption, model_->GetProgramName());
        EXPECT_EQ(box_.shown[0].style, wxICON_ERROR);
        EXPECT_EQ(exit_.statuses, c.exits ? std::vector<int>{1} : std::vector<int>{});
        controller_->CloseCryptView();
    }
    EXPECT_EQ(Localize("error_command_line"), "Command line error, file does not exist.");
}

TEST_F(ControllerTest, EveryResultGetsItsMessageOrNotification) {
    enum Kind { Nothing, Message, Critical, Notification };
    struct Case {
        ProcessingResult result;
        Kind kind;
        const char* key;
    } cases[] = {
        {ProcessingResult::None, Nothing, ""},
        {ProcessingResult::FileDoesNotExist, Critical, "error_does_not_exist"},
        {ProcessingResult::WeakPassphrase, Message, "error_weak_passphrase"},
        {ProcessingResult::CreateFailed, Critical, "error_create"},
        {ProcessingResult::WrongPassphrase, Message, "error_passphrase"},
        {ProcessingResult::IntegrityError, Critical, "error_integrity"},
        {ProcessingResult::EmptyKeyName, Message, "error_empty_keyname"},
        {ProcessingResult::KeyNotAvailable, Critical, "error_kek_not_available"},
        {ProcessingResult::GenericError, Message, "error_generic"},
        {ProcessingResult::Encrypted, Notification, "notification_encrypt"},
        {ProcessingResult::Decrypted, Notification, "notification_decrypt"},
        {ProcessingResult::KeyDeleted, Nothing, ""},
        {ProcessingResult::KeyNameExists, Message, "error_keyname_exists"},
    };
    SetLaunchMode(LaunchMode::NoFile);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        box_.shown.clear();
        notifier_.shown.clear();
        notifier_.styles.clear();
        exit_.statuses.clear();
        model_->SetResult(static_cast<int>(c.result), std::string("/d/out.txt"));
        PumpEvents(30);
        switch (c.kind) {
        case Nothing:
            EXPECT_TRUE(box_.shown.empty());
            EXPECT_TRUE(notifier_.shown.empty());
            break;
        case Message:
        case Critical:
            ASSERT_EQ(box_.shown.size(), 1u);
            EXPECT_EQ(box_.shown[0].message, Localize(c.key));
            EXPECT_EQ(box_.shown[0].style, wxICON_ERROR);
            // Started without a file and without a main window: a critical message ends it.
            EXPECT_EQ(exit_.statuses.size(), c.kind == Critical ? 1u : 0u);
            break;
        case Notification:
            ASSERT_EQ(notifier_.shown.size(), 1u);
            EXPECT_EQ(notifier_.shown[0].first, Localize(c.key));
            EXPECT_EQ(notifier_.shown[0].second, "/d/out.txt");
            EXPECT_EQ(notifier_.styles[0], wxICON_INFORMATION);
            EXPECT_TRUE(box_.shown.empty());
            break;
        }
    }
    EXPECT_EQ(app_.exitLoops, 0);  // started without a file: it stays open

    SetLaunchMode(LaunchMode::FileGiven);
    model_->SetResult(static_cast<int>(ProcessingResult::Encrypted), std::string("/d/out.txt.qelvox"));
    PumpEvents(30);
    EXPECT_EQ(app_.exitLoops, 1);  // started with a file: done
    EXPECT_TRUE(controller_->IsStopRequested());
}

TEST_F(ControllerTest, MalformedOrUnknownNotificationsAreIgnored) {
    controller_->Notify(Subject::OpenFileRequest, {});
    controller_->Notify(Subject::OpenFileRequest, {"/a", "/b"});
    controller_->Notify(static_cast<Subject>(9), {});
    controller_->Notify(Subject::KeyListChanged, {});
    PumpEvents(20);
    EXPECT_TRUE(box_.shown.empty());
    EXPECT_EQ(controller_->GetCryptView(), nullptr);
    EXPECT_EQ(app_.exitLoops, 0);
}

TEST_F(ControllerTest, FailureInsideHandlerBecomesGenericMessage) {
    SetLaunchMode(LaunchMode::NoFile);
    windows_.failNext = true;
    controller_->Notify(Subject::ShowAbout, {});
    ASSERT_TRUE(PumpUntil([&] { return !box_.shown.empty(); }));
    ASSERT_EQ(box_.shown.size(), 1u);
    EXPECT_EQ(box_.shown[0].message, Localize("error_generic"));
    EXPECT_TRUE(exit_.statuses.empty());
}

// ---- Windows --------------------------------------------------------------------------------

TEST_F(ControllerTest, MainWindowClosedByWxIsForgotten) {
    SetLaunchMode(LaunchMode::NoFile);
    controller_->Notify(Subject::ShowCryptView, {});
    wxFrame* window = controller_->GetCryptView();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->IsShown());
    EXPECT_EQ(app_.GetTopWindow(), window);
    // The title-bar close box: wx destroys the frame without telling the Controller.
    window->Close(true);
    ASSERT_TRUE(PumpUntil([&] { return controller_->GetCryptView() == nullptr; }));
    // A late progress report or message touches no freed window, and a critical message now
    // finds no main window.
    controller_->ShowMessage("late", false);
    controller_->Notify(Subject::CommandLineError, {});
    EXPECT_EQ(exit_.statuses, std::vector<int>{1});
}

TEST_F(ControllerTest, DialogsOpenOnceAndHandTheTopWindowBack) {
    controller_->ShowCryptView();
    wxFrame* main = controller_->GetCryptView();
    int shownInside = 0;
    bool closed = false;
    WhenDialogShown([&](wxDialog* dialog) {
        shownInside = static_cast<wxWindow*>(dialog) != main && dialog->IsShown();
        controller_->ShowKeyListView();  // already shown: nothing
        controller_->Notify(Subject::CloseKeyList, {});
        closed = true;
    });
    // The request returns at once, the dialog opens on the next pass of the event loop: a press
    // through the accessibility bus must not wait inside the dialog's modal loop.
    controller_->Notify(Subject::ShowKeyList, {});
    EXPECT_EQ(app_.GetTopWindow(), main);
    ASSERT_TRUE(PumpUntil([&] { return closed; }));
    EXPECT_TRUE(shownInside);
    ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.size() == 1; }));
    EXPECT_EQ(app_.GetTopWindow(), main);
    // Closing again, or closing a dialog never opened, changes nothing.
    app_.SetTopWindow(nullptr);
    controller_->Notify(Subject::CloseKeyList, {});
    controller_->Notify(Subject::CloseRenameKey, {});
    EXPECT_EQ(app_.GetTopWindow(), nullptr);
}

TEST_F(ControllerTest, QuitEndsOpenDialogsAndLeavesTheLoopAfterThem) {
    int exitsInside = -1;
    wxWeakRef<wxDialog> about;
    WhenDialogShown([&](wxDialog* dialog) {
        about = dialog;
        controller_->Quit();  // as a termination signal arriving in the dialog's loop
        exitsInside = app_.exitLoops;
    });
    controller_->Notify(Subject::ShowAbout, {});
    ASSERT_TRUE(PumpUntil([&] { return app_.exitLoops == 1; }));
    EXPECT_EQ(exitsInside, 0);
    EXPECT_TRUE(controller_->IsStopRequested());
    EXPECT_TRUE(PumpUntil([&] { return !about; }));
    // A dialog asked for once the program is ending does not open.
    controller_->Notify(Subject::ShowKeyList, {});
    PumpEvents(50);
    EXPECT_TRUE(wxTopLevelWindows.empty());

    // While a message box waits for its answer, the box and the file dialog are closed, and the
    // loop is left once the box has returned.
    int closesInside = -1;
    box_.whileShown = [&] {
        controller_->Quit();
        exitsInside = app_.exitLoops;
        closesInside = box_.closeCalls;
    };
    controller_->ShowMessage("box", false);
    EXPECT_EQ(exitsInside, 1);
    EXPECT_GE(closesInside, 1);
    EXPECT_GE(selector_.closeCalls, 1);
    EXPECT_EQ(app_.exitLoops, 2);

    // A critical box at start-up that the end of the program closes ends it as Quit does, not
    // with the box's status 1.
    SetLaunchMode(LaunchMode::FileGiven);
    box_.whileShown = [&] { controller_->Quit(); };
    controller_->Notify(Subject::CommandLineError, {});
    EXPECT_TRUE(exit_.statuses.empty());
    EXPECT_EQ(app_.exitLoops, 3);
}

// Every dialog, opened and closed through each of its ways to close, round after round: each
// dialog is laid out whole while it is shown, and is destroyed only after its modal loop has
// returned (destroyed from inside the loop, the toolkit touched the freed widget on the way out,
// which AddressSanitizer reports and which crashed now and then under load). OB_DIALOG_ROUNDS
// sets the number of rounds.
TEST_F(ControllerTest, EveryDialogClosesEveryWayRoundAfterRound) {
    enum class Way { Button, Escape, CloseBox, Done, Quit };
    struct Case {
        Subject show;
        Way way;
        const char* name;
    };
    const Case cases[] = {
        {Subject::ShowAbout, Way::Button, "About, OK"},
        {Subject::ShowAbout, Way::Escape, "About, Escape"},
        {Subject::ShowAbout, Way::CloseBox, "About, close box"},
        {Subject::ShowAbout, Way::Quit, "About, Quit"},
        {Subject::ShowCreateKey, Way::Button, "create key, Cancel"},
        {Subject::ShowCreateKey, Way::Escape, "create key, Escape"},
        {Subject::ShowCreateKey, Way::CloseBox, "create key, close box"},
        {Subject::ShowCreateKey, Way::Done, "create key, key created"},
        {Subject::ShowCreateKey, Way::Quit, "create key, Quit"},
        {Subject::ShowKeyList, Way::Button, "key list, Close"},
        {Subject::ShowKeyList, Way::Escape, "key list, Escape"},
        {Subject::ShowKeyList, Way::CloseBox, "key list, close box"},
        {Subject::ShowKeyList, Way::Done, "key list, a rename and a new key inside, then Close"},
        {Subject::ShowKeyList, Way::Quit, "key list, Quit"},
        {Subject::ShowRenameKey, Way::Button, "rename, Cancel"},
        {Subject::ShowRenameKey, Way::Escape, "rename, Escape"},
        {Subject::ShowRenameKey, Way::CloseBox, "rename, close box"},
        {Subject::ShowRenameKey, Way::Done, "rename, renamed"},
        {Subject::ShowRenameKey, Way::Quit, "rename, Quit"},
    };
    const char* roundsText = std::getenv("OB_DIALOG_ROUNDS");
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 10;

    // The dialog is as large as its contents need, its buttons lie inside it, and it stands
    // centred over the window beneath it.
    const auto expectWhole = [](wxDialog* dialog, wxWindow* beneath) {
        wxSizer* sizer = dialog->GetSizer();
        ASSERT_NE(sizer, nullptr);
        const wxSize client = dialog->GetClientSize();
        const wxSize needed = sizer->GetMinSize();
        EXPECT_GE(client.x, needed.x);
        EXPECT_GE(client.y, needed.y);
        const wxRect area(dialog->ClientToScreen(wxPoint(0, 0)), client);
        for (long id : {long(wxID_OK), long(wxID_CANCEL)}) {
            wxWindow* button = dialog->FindWindow(id);
            if (!button) continue;
            EXPECT_TRUE(area.Contains(button->GetScreenRect())) << "button " << id << " cut off";
        }
        if (beneath) {
            const wxPoint centre = dialog->GetScreenRect().GetPosition() + dialog->GetSize() / 2;
            const wxPoint under = beneath->GetScreenRect().GetPosition() + beneath->GetSize() / 2;
            EXPECT_LE(std::abs(centre.x - under.x), 2);
            EXPECT_LE(std::abs(centre.y - under.y), 2);
        }
    };
    const auto press = [](wxDialog* dialog, long id) {
        auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(id));
        ASSERT_NE(button, nullptr);
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    };
    const auto escape = [](wxDialog* dialog) {
        wxKeyEvent key(wxEVT_CHAR_HOOK);
        key.m_keyCode = WXK_ESCAPE;
        key.SetEventObject(dialog);
        dialog->ProcessWindowEvent(key);
    };
    // Closes dialog the way asked for; Done is the dialog's own end (a result from the Controller).
    const auto close = [&](wxDialog* dialog, Subject show, Way way) {
        switch (way) {
        case Way::Button: press(dialog, show == Subject::ShowAbout ? wxID_OK : wxID_CANCEL); break;
        case Way::Escape: escape(dialog); break;
        case Way::CloseBox: dialog->Close(); break;
        case Way::Quit: controller_->Quit(); break;
        case Way::Done:
            if (show == Subject::ShowCreateKey) {
                model_->SetResult(static_cast<int>(ProcessingResult::KeyCreated));
            } else if (show == Subject::ShowRenameKey) {
                dynamic_cast<wxTextCtrl*>(dialog->FindWindow(0))->SetValue("Controller");
                press(dialog, wxID_OK);
            }
            break;
        }
    };

    // A dialog that is deleted while its ShowModal is still running.
    ModalWatch watch;
    watch.Register();
    int deletedInsideLoop = 0;
    const auto watchDeletion = [&](wxDialog* dialog) {
        dialog->Bind(wxEVT_DESTROY, [&watch, &deletedInsideLoop, dialog](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == dialog && watch.running.count(dialog)) ++deletedInsideLoop;
            event.Skip();
        });
    };

    for (int round = 0; round < rounds; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", round " << round + 1);
            controller_->ShowCryptView();
            wxFrame* main = controller_->GetCryptView();
            model_->renameKeyGuid = keyGuid_;
            model_->renameKeyName = "Controller";
            wxWeakRef<wxDialog> shown;
            bool stepsDone = false;
            WhenDialogShown([&](wxDialog* dialog) {
                shown = dialog;
                watchDeletion(dialog);
                expectWhole(dialog, main);
                if (c.show == Subject::ShowKeyList && c.way == Way::Done) {
                    // Dialogs opened from the key list after another one closed come out whole,
                    // over the key list, which is the top window again after each.
                    for (Subject inner : {Subject::ShowRenameKey, Subject::ShowCreateKey}) {
                        bool innerClosed = false;
                        WhenDialogShown([&, inner](wxDialog* nested) {
                            watchDeletion(nested);
                            expectWhole(nested, dialog);
                            close(nested, inner, Way::Done);
                            innerClosed = true;
                        });
                        controller_->Notify(inner, {});
                        EXPECT_TRUE(PumpUntil([&] { return innerClosed && app_.GetTopWindow() == dialog; }));
                    }
                    close(dialog, c.show, Way::Button);
                } else {
                    close(dialog, c.show, c.way);
                }
                stepsDone = true;
            });
            controller_->Notify(c.show, {});
            ASSERT_TRUE(PumpUntil([&] { return stepsDone; }));
            // Closed, then destroyed once its loop had returned; the main window is on top again.
            ASSERT_TRUE(PumpUntil([&] { return !shown; }));
            EXPECT_EQ(deletedInsideLoop, 0) << "a dialog was deleted while its modal loop still ran";
            deletedInsideLoop = 0;
            if (c.way == Way::Quit) {
                ASSERT_TRUE(controller_->IsStopRequested());
                controller_->CloseCryptView();
                ASSERT_TRUE(PumpUntil([] {
                    wxTheApp->ProcessIdle();
                    return wxTopLevelWindows.empty();
                }));
                MakeController();
            } else {
                EXPECT_EQ(app_.GetTopWindow(), main);
            }
        }
    }
    watch.Unregister();
    EXPECT_TRUE(box_.shown.empty()) << box_.shown.front().message;
    EXPECT_TRUE(exit_.statuses.empty());
}

TEST_F(ControllerTest, SplashScreenIsForgottenOnceGoneAndHiddenByMessages) {
    controller_->ShowSplashScreen();
    ASSERT_NE(controller_->GetSplashScreen(), nullptr);
    EXPECT_TRUE(controller_->GetSplashScreen()->IsShown());
    controller_->ShowMessage("hello", false);
    ASSERT_EQ(box_.shown.size(), 1u);
    EXPECT_EQ(box_.shown[0].style, wxICON_INFORMATION);
    EXPECT_EQ(box_.shown[0].parent, nullptr);
    if (controller_->GetSplashScreen()) {
        EXPECT_FALSE(controller_->GetSplashScreen()->IsShown());
    }
    EXPECT_TRUE(PumpUntil([&] { return controller_->GetSplashScreen() == nullptr; }));
    controller_->ShowMessage("again", false);  // no splash screen to touch
}

TEST_F(ControllerTest, BrowseHandsTheChosenFileToTheModel) {
    const std::string path = dir_ + "/chosen.txt";
    WriteFile(path, "x");
    selector_.answer = wxHelper::FromUtf8(path);
    controller_->Notify(Subject::BrowseFile, {});
    EXPECT_TRUE(selector_.title.empty());  // the file dialog opens after the press has returned
    EXPECT_TRUE(PumpUntil([&] { return model_->filePath == path; }));
    EXPECT_EQ(U8(selector_.wildcard), "All files (*)|*");
    EXPECT_EQ(selector_.flags, wxFD_OPEN | wxFD_NO_FOLLOW | wxFD_CHANGE_DIR | wxFD_PREVIEW | wxFD_SHOW_HIDDEN);
    selector_.answer.clear();
    model_->filePath = "unchanged";
    selector_.title.clear();
    controller_->Notify(Subject::BrowseFile, {});
    EXPECT_TRUE(PumpUntil([&] { return !selector_.title.empty(); }));
    EXPECT_EQ(model_->filePath, "unchanged");
}

// ---- Keys -----------------------------------------------------------------------------------

TEST_F(ControllerTest, KeyCreationIsCheckedBeforeAnyWorkerStarts) {
    struct Case {
        const char* name;
        const char* passphrase;
        ProcessingResult result;
        const char* key;
    } cases[] = {
        {"", "Strong#Pass1", ProcessingResult::EmptyKeyName, "error_empty_keyname"},
        {"Controller", "weak", ProcessingResult::KeyNameExists, "error_keyname_exists"},
        {"Fresh", "weak", ProcessingResult::WeakPassphrase, "error_weak_passphrase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        box_.shown.clear();
        model_->newKeyName = c.name;
        model_->newKeyPassphrase = c.passphrase;
        controller_->Notify(Subject::CreateKey, {});
        EXPECT_FALSE(controller_->IsWorkerRunning());
        EXPECT_FALSE(controller_->IsBusy());
        EXPECT_TRUE(model_->newKeyPassphrase.empty());
        PumpEvents(20);
        EXPECT_EQ(model_->result, static_cast<int>(c.result));
        ASSERT_EQ(box_.shown.size(), 1u);
        EXPECT_EQ(box_.shown[0].message, Localize(c.key));
    }
}

TEST_F(ControllerTest, RenameAndDeleteReportThroughTheModel) {
    model_->renameKeyGuid = keyGuid_;
    model_->renameKeyName = "";
    controller_->Notify(Subject::RenameKey, {});
    PumpEvents(20);
    EXPECT_EQ(model_->result, static_cast<int>(ProcessingResult::EmptyKeyName));

    model_->renameKeyName = "Controller";  // the same display name again, a new date
    controller_->Notify(Subject::RenameKey, {});
    PumpEvents(20);
    EXPECT_EQ(model_->result, static_cast<int>(ProcessingResult::KeyRenamed));
    EXPECT_TRUE(config_->KeyExists(keyGuid_));

    model_->renameKeyName = std::string(200, 'n');  // the derived name would be too long
    controller_->Notify(Subject::RenameKey, {});
    PumpEvents(20);
    EXPECT_EQ(model_->result, static_cast<int>(ProcessingResult::GenericError));

    model_->selectedKeyGuid = "{00000000-0000-0000-0000-000000000000}";
    controller_->Notify(Subject::DeleteKey, {});
    PumpEvents(20);
    EXPECT_EQ(model_->result, static_cast<int>(ProcessingResult::KeyDeleted));
    EXPECT_TRUE(config_->KeyExists(keyGuid_));
}

// ---- Files on the worker --------------------------------------------------------------------

TEST_F(ControllerTest, EncryptsAndDecryptsWithStoredKey) {
    SetLaunchMode(LaunchMode::FileGiven);
    const std::string plain = dir_ + "/report.txt";
    WriteFile(plain, "quarterly numbers");
    Request(ProcessingMode::Encrypt, plain, dir_ + "/report:#:.txt.qelvox");
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(notifier_.shown.size(), 1u);
    EXPECT_EQ(notifier_.shown[0].first, Localize("notification_encrypt"));
    const std::string encrypted = dir_ + "/report.txt.qelvox";
    EXPECT_EQ(notifier_.shown[0].second, encrypted);
    EXPECT_EQ(model_->outputPath, encrypted);
    EXPECT_EQ(app_.exitLoops, 1);
    EXPECT_EQ(config_->GetLastUsedKey("obpyx"), keyGuid_);

    // A second Controller, as a program started without a file, decrypts it again.
    app_.exitLoops = 0;
    notifier_.shown.clear();
    notifier_.styles.clear();
    MakeController();
    SetLaunchMode(LaunchMode::NoFile);
    std::filesystem::remove(plain);
    Request(ProcessingMode::DecryptWithKey, encrypted, dir_ + "/report:#:.txt");
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(notifier_.shown.size(), 1u) << (box_.shown.empty() ? "" : box_.shown[0].message);
    EXPECT_EQ(notifier_.shown[0].first, Localize("notification_decrypt"));
    EXPECT_EQ(ReadFile(plain), "quarterly numbers");
    EXPECT_EQ(app_.exitLoops, 0);
}

// A file whose encrypted name cannot exist: the message names the output and says why.
TEST_F(ControllerTest, AnOutputThatCannotBeCreatedIsNamedWithItsReason) {
    SetLaunchMode(LaunchMode::NoFile);
    const std::string name(250, 'n');
    const std::string plain = dir_ + "/" + name;
    WriteFile(plain, "long name");
    Request(ProcessingMode::Encrypt, plain, plain + ":#:.qelvox");
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(box_.shown.size(), 1u);
    const std::string expected = wxHelper::ToUtf8(wxString::Format(
        wxHelper::Localize("error_create_file"), wxHelper::FromUtf8(plain + ".qelvox"),
        wxHelper::Localize("reason_name_too_long")));
    EXPECT_EQ(box_.shown[0].message, expected);
    if (Localize("reason_name_too_long") == "the file name or path is too long") {
        EXPECT_EQ(expected, "Could not create the file " + plain + ".qelvox: the file name or path is too long.");
    }
    EXPECT_TRUE(notifier_.shown.empty());
    EXPECT_EQ(ReadFile(plain), "long name");
}

// An output that took its name but whose folder could not be synced, or that could not be given its
// access, is told as written, with what it lacks and why; the output stays. The fault library
// (tests/cli/fault_shim.c) makes the system call fail; the test runs as ui_job_write_faults,
// which loads it.
TEST_F(ControllerTest, AnOutputThatTookItsNameButLacksSomethingIsToldAsWritten) {
    if (::dlsym(RTLD_DEFAULT, "ob_fault_shim_loaded") == nullptr) {
        if (std::getenv("OB_EXPECT_FAULT_SHIM") != nullptr) FAIL() << "the fault library is not loaded";
        GTEST_SKIP() << "runs as ui_job_write_faults, with the fault library";
    }
    SetLaunchMode(LaunchMode::NoFile);
    const wxString io = wxHelper::FromUtf8(ErrorReason(EIO));
    struct Case {
        const char* name;
        const char* fault;
        wxString what;
        mode_t mode;  // of the output
    };
    const std::vector<Case> cases = {
        {"unsynced", "OB_FAULT_FSYNC_FOLDER", wxString::Format(wxHelper::Localize("write_back_not_on_disk"), io), 0640},
        {"access", "OB_FAULT_FCHMOD",
         wxString::Format(wxHelper::Localize("write_back_access_not_given"), io, wxString("0640")), 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plain = dir_ + "/" + c.name + ".txt";
        WriteFile(plain, "quarterly numbers");
        ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
        box_.shown.clear();
        Request(ProcessingMode::Encrypt, plain, dir_ + "/" + c.name + ":#:.txt.qelvox");
        ::setenv(c.fault, "5", 1);
        controller_->Notify(Subject::ProcessFile, {});
        const bool idle = WaitIdle();
        ::unsetenv(c.fault);
        ASSERT_TRUE(idle);
        const std::string encrypted = plain + ".qelvox";
        ASSERT_EQ(box_.shown.size(), 1u);
        EXPECT_EQ(box_.shown[0].message,
                  wxHelper::ToUtf8(wxString::Format(wxHelper::Localize("output_written_not_clean"),
                                                    wxHelper::FromUtf8(encrypted), c.what)));
        struct stat st {};
        ASSERT_EQ(::stat(encrypted.c_str(), &st), 0) << "the output should stay";
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(ReadFile(plain), "quarterly numbers");
    }
}

// The main window's work on a link of another user's in a folder others may write is refused with
// the message that names the link and its owner; nothing is written beside the link or into the
// file it leads to. Making another user's link needs root.
TEST_F(ControllerTest, WorkThroughALinkAnotherUserPlantedIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a link of another user's needs root";
    SetLaunchMode(LaunchMode::NoFile);
    const std::string encrypted = MakeEncrypted("private", "private notes");
    const std::string plain = dir_ + "/diary.txt";
    WriteFile(plain, "dear diary");
    const std::string shared = dir_ + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0770), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
    struct Case {
        ProcessingMode mode;
        std::string target;  // what the link leads to
        std::string link;
        std::string output;
    } cases[] = {
        {ProcessingMode::DecryptWithKey, encrypted, shared + "/report.qelvox", shared + "/report"},
        {ProcessingMode::Encrypt, plain, shared + "/notes.txt", shared + "/notes.txt.qelvox"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
        ASSERT_EQ(::lchown(c.link.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        const std::string before = ReadFile(c.target);
        box_.shown.clear();
        Request(c.mode, c.link, c.output);
        controller_->Notify(Subject::ProcessFile, {});
        ASSERT_TRUE(WaitIdle());
        ASSERT_EQ(box_.shown.size(), 1u);
        std::string expected = Localize("error_link_of_other_user");
        for (const std::string& value : {c.link, UserName(65534)}) expected.replace(expected.find("%s"), 2, value);
        EXPECT_EQ(box_.shown[0].message, expected);
        EXPECT_FALSE(std::filesystem::exists(c.output));
        EXPECT_EQ(ReadFile(c.target), before);
    }
    EXPECT_TRUE(notifier_.shown.empty());
}

TEST_F(ControllerTest, DecryptionErrorsAreMapped) {
    SetLaunchMode(LaunchMode::NoFile);
    controller_->ShowCryptView();  // so that critical messages do not end the process

    // A changed byte in the stored data: the integrity hash does not match.
    const std::string tampered = MakeEncrypted("tampered", std::string(5000, 'a'));
    {
        std::fstream file(tampered, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 + 700);
        char byte = 0;
        file.seekg(4096 + 700);
        file.get(byte);
        file.seekp(4096 + 700);
        file.put(static_cast<char>(byte ^ 0x40));
    }
    Request(ProcessingMode::DecryptWithKey, tampered, dir_ + "/tampered:#:.out");
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(box_.shown.size(), 1u);
    EXPECT_EQ(box_.shown[0].message, Localize("error_integrity"));

    // A wrong pass-phrase.
    box_.shown.clear();
    const std::string good = MakeEncrypted("good", "content");
    Request(ProcessingMode::DecryptWithPassphrase, good, dir_ + "/good:#:.out", "Wrong#Pass1");
    controller_->Notify(Subject::ProcessFile, {});
    EXPECT_TRUE(model_->passphrase.empty());  // the worker took its own copy
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(box_.shown.size(), 1u);
    EXPECT_EQ(box_.shown[0].message, Localize("error_passphrase"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/good.out"));

    // A source that is no regular file is refused before it is opened.
    box_.shown.clear();
    const std::string fifo = dir_ + "/pipe.qelvox";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Request(ProcessingMode::DecryptWithKey, fifo, dir_ + "/pipe:#:");
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(box_.shown.size(), 1u);
    EXPECT_EQ(box_.shown[0].message, Localize("error_does_not_exist"));
}

TEST_F(ControllerTest, RequestsWaitForTheRunningWorker) {
    SetLaunchMode(LaunchMode::NoFile);
    const std::string first = MakeEncrypted("first", "first content");
    const std::string second = dir_ + "/second.txt";
    WriteFile(second, "second content");

    // The pass-phrase decryption derives the key first, which takes a while.
    Request(ProcessingMode::DecryptWithPassphrase, first, dir_ + "/first:#:.txt", kPassphrase);
    controller_->Notify(Subject::ProcessFile, {});
    EXPECT_TRUE(controller_->IsBusy());
    EXPECT_TRUE(controller_->IsWorkerRunning());

    Request(ProcessingMode::Encrypt, second, dir_ + "/second:#:.txt.qelvox");
    controller_->Notify(Subject::ProcessFile, {});
    controller_->Notify(Subject::ProcessFile, {});  // a second click
    EXPECT_EQ(controller_->QueuedRequests(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/second.txt.qelvox"));

    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(notifier_.shown.size(), 3u) << (box_.shown.empty() ? "" : box_.shown[0].message);
    EXPECT_EQ(notifier_.shown[0].first, Localize("notification_decrypt"));
    EXPECT_EQ(notifier_.shown[0].second, dir_ + "/first.txt");
    EXPECT_EQ(notifier_.shown[1].first, Localize("notification_encrypt"));
    EXPECT_EQ(notifier_.shown[1].second, dir_ + "/second.txt.qelvox");
    EXPECT_EQ(notifier_.shown[2].second, dir_ + "/second (1).txt.qelvox");
    EXPECT_EQ(ReadFile(dir_ + "/first.txt"), "first content");
    // The file's key was stored already; the Model kept the second file, chosen meanwhile.
    EXPECT_EQ(model_->filePath, second);
}

TEST_F(ControllerTest, QuitDuringDecryptionIsNotReportedAsDecrypted) {
    SetLaunchMode(LaunchMode::FileGiven);
    const std::string big = MakeEncrypted("big", std::string(48 << 20, 'b'));
    Request(ProcessingMode::DecryptWithKey, big, dir_ + "/big:#:.out");
    controller_->Notify(Subject::ProcessFile, {});
    controller_->Notify(Subject::Quit, {});
    EXPECT_EQ(app_.exitLoops, 1);
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(notifier_.shown.empty());
    EXPECT_TRUE(box_.shown.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/big.out"));
    EXPECT_EQ(app_.exitLoops, 1);
}

TEST_F(ControllerTest, ProgressReachesTheMainWindowOnlyWhileItExists) {
    SetLaunchMode(LaunchMode::NoFile);
    controller_->ShowCryptView();
    const std::string big = MakeEncrypted("progress", std::string(24 << 20, 'p'));
    Request(ProcessingMode::DecryptWithKey, big, dir_ + "/progress:#:.out");
    controller_->Notify(Subject::ProcessFile, {});
    // The main window goes while progress is still coming in.
    PumpEvents(5);
    controller_->GetCryptView()->Destroy();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(controller_->GetCryptView(), nullptr);
    ASSERT_EQ(notifier_.shown.size(), 1u);
    EXPECT_EQ(notifier_.shown[0].first, Localize("notification_decrypt"));
}

// ---- Viewing road ---------------------------------------------------------------------------

TEST_F(ControllerTest, ViewingInstanceOpensTheCopyAndServesRequests) {
    SetLaunchMode(LaunchMode::ViewFile);
    const std::string encrypted = MakeEncrypted("notes.txt", "my notes");
    model_->filePath = encrypted;
    StartViewing();
    EXPECT_EQ(app_.exitOnFrameDelete, std::vector<bool>{false});
    ASSERT_EQ(channel_.servers, 1);
    EXPECT_TRUE(channel_.lastServer->started);
    EXPECT_EQ(channel_.lastServer->ObserverCount(), 1u);
    EXPECT_EQ(channel_.clients, 0);
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 1u) << (box_.shown.empty() ? "" : box_.shown[0].message);
    const std::string copy = GetCacheDir().string() + "/" + Sha256Hex(encrypted) + "/notes.txt";
    EXPECT_EQ(launcher_.launched[0], copy);
    EXPECT_EQ(ReadFile(copy), "my notes");
    EXPECT_TRUE(listener_->HasObservedFiles());
    EXPECT_TRUE(notifier_.shown.empty());
    EXPECT_EQ(app_.exitLoops, 0);

    // Paths sent over the channel: each gets its message; the instance keeps running.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string plain = dir_ + "/plain.txt";
    WriteFile(plain, "plain");
    // A header whose key name is not UTF-16 (an unpaired low surrogate at its start): a damaged
    // file, told as tampered with.
    const std::string badName = MakeEncrypted("badname.txt", "x");
    {
        std::fstream file(badName, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(584);
        file.put('\x00');
        file.put('\xDC');
    }
    struct Case {
        std::string path;
        const char* key;
    } cases[] = {
        {dir_ + "/missing.qelvox", "error_does_not_exist"},
        {dir_, "error_not_regular_file"},
        {fifo, "error_not_regular_file"},
        {plain, "error_file_plain"},
        {badName, "error_integrity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        box_.shown.clear();
        channel_.lastServer->Send({c.path});
        ASSERT_EQ(box_.shown.size(), 1u);
        EXPECT_EQ(box_.shown[0].message, Localize(c.key));
    }
    EXPECT_TRUE(exit_.statuses.empty());

    // The timer keeps the instance while a copy is observed.
    wxTimer timer;
    wxTimerEvent tick(timer);
    controller_->OnTimer(tick);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(app_.exitLoops, 0);
}

// What the record names is what the copy shows: the encrypted file is opened once, and what is
// recorded of it (device, inode, size, digest) and what is decrypted both come from that open
// file. Another member of a group that may write the folder exchanging it with the user's own
// older backup (same key, same folder) right after the start took the file changes neither: the
// copy shows the file the record names, so a later write-back can never put old text in place of
// the current file.
TEST_F(ControllerTest, TheRecordedFileIsTheFileTheCopyWasDecryptedFrom) {
    SetLaunchMode(LaunchMode::ViewFile);
    const std::string encrypted = MakeEncrypted("c.txt", "the current text");
    const std::string backup = encrypted + ".bak";
    std::filesystem::rename(MakeEncrypted("older", "the old text"), backup);
    bool exchanged = false;
    controller_->SetSourceTakenHook([&] {
        exchanged = ::renameat2(AT_FDCWD, encrypted.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE) == 0;
    });
    model_->filePath = encrypted;
    StartViewing();
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(exchanged);
    ExpectTheCopyShowsTheRecordedFile(encrypted, backup, "the current text");
}

// The same on the password road: the file whose password the user typed is decrypted from the
// file opened when the start took it, not from whatever its path names by the time the password
// is typed and the decryption begins (the backup here opens with the same password).
TEST_F(ControllerTest, ThePasswordRoadDecryptsTheFileItRecorded) {
    const std::string older = dir_ + "/older.plain";
    WriteFile(older, "the old text");
    const std::string backup = dir_ + "/p.txt.qelvox.bak";
    engine_->EncryptWithPassphrase(older, backup, "Backup#Pass1");
    std::filesystem::remove(older);
    const std::string encrypted = StartViewingPassphraseFile("p.txt", "the current text", "Backup#Pass1");
    bool exchanged = false;
    controller_->SetSourceTakenHook([&] {
        exchanged = ::renameat2(AT_FDCWD, encrypted.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE) == 0;
    });
    model_->passphrase = "Backup#Pass1";
    controller_->Notify(Subject::ProcessFile, {});
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(exchanged);
    ExpectTheCopyShowsTheRecordedFile(encrypted, backup, "the current text");
}

// A symbolic link of another user's, in a folder others may write, that stands in place of the
// user's file is not followed at the viewing start: the user is told which link it is and whose,
// and no copy is made; nor is a link of the user's own in that folder, which is not sticky, so
// anyone there may have moved it to the name; nor such a link in place of a folder on the way to
// the file. A link of the user's own in a sticky folder is
// followed. Making another user's link needs root.
TEST_F(ControllerTest, ViewingThroughALinkAnotherUserPlantedIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a link of another user's needs root";
    SetLaunchMode(LaunchMode::ViewFile);
    const std::string encrypted = MakeEncrypted("private", "private notes");
    const std::string shared = dir_ + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0770), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
    const std::string planted = shared + "/report.qelvox";
    ASSERT_EQ(::symlink(encrypted.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::lchown(planted.c_str(), 65534, static_cast<gid_t>(-1)), 0);
    // The user's own link in a sticky shared folder, where no one else can have moved it there.
    const std::string sticky = dir_ + "/sticky";
    ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01770), 0);
    const std::string own = sticky + "/mine.qelvox";
    ASSERT_EQ(::symlink(encrypted.c_str(), own.c_str()), 0);
    // The user's own link in the shared folder that is not sticky: anyone there may have moved it.
    const std::string moved = shared + "/moved.qelvox";
    ASSERT_EQ(::symlink(encrypted.c_str(), moved.c_str()), 0);
    // Another user's link in place of a folder on the way to the file.
    const std::string folderLink = shared + "/team";
    ASSERT_EQ(::symlink(dir_.c_str(), folderLink.c_str()), 0);
    ASSERT_EQ(::lchown(folderLink.c_str(), 65534, static_cast<gid_t>(-1)), 0);

    // The user's own link opens; the viewing instance then serves the others with their messages.
    model_->filePath = own;
    StartViewing();
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 1u);
    EXPECT_EQ(ReadFile(launcher_.launched[0]), "private notes");
    EXPECT_TRUE(box_.shown.empty());

    const struct {
        std::string path;
        std::string link;
        const char* key;
        uid_t owner;
    } refused[] = {
        {planted, planted, "error_link_of_other_user", 65534},
        {moved, moved, "error_link_movable_by_others", ::geteuid()},
        {folderLink + "/" + std::filesystem::path(encrypted).filename().string(), folderLink,
         "error_link_of_other_user", 65534},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path);
        box_.shown.clear();
        channel_.lastServer->Send({r.path});
        ASSERT_TRUE(WaitIdle());
        ASSERT_EQ(box_.shown.size(), 1u);
        std::string expected = Localize(r.key);
        for (const std::string& value : {r.link, UserName(r.owner)}) expected.replace(expected.find("%s"), 2, value);
        EXPECT_EQ(box_.shown[0].message, expected);
        EXPECT_EQ(launcher_.launched.size(), 1u);
    }
    EXPECT_TRUE(exit_.statuses.empty());
}

// A viewing start asks the key database whether the file's key is stored, which asks the
// keyring: never on the GUI thread, which would wait as long as the keyring takes.
TEST_F(ControllerTest, TheViewingStartLooksUpTheKeyOffTheGuiThread) {
    ThreadNotingConfig noting(config_);
    MakeController(&noting);
    SetLaunchMode(LaunchMode::ViewFile);
    model_->filePath = MakeEncrypted("looked-up.txt", "looked up off the GUI thread");
    StartViewing();
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 1u) << (box_.shown.empty() ? "" : box_.shown[0].message);
    EXPECT_EQ(ReadFile(launcher_.launched[0]), "looked up off the GUI thread");
    // A second file handed over to the running instance.
    channel_.lastServer->Send({MakeEncrypted("handed.txt", "handed over")});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(launcher_.launched.size(), 2u);
    EXPECT_GE(noting.elsewhere.load(), 2);
    EXPECT_EQ(noting.onGuiThread.load(), 0);
}

// A key database that cannot be used (here a folder stands in its place) is told as such at the
// viewing start, with its path and the reason, for the file the start names and for one handed
// over later: never read as a key that is not stored, which would ask for the password of a
// password file (and then decrypt over the copy an editor may still show) or say that the key
// is not available. Nothing is decrypted and no window asks for a password.
TEST_F(ControllerTest, AKeyDatabaseThatCannotBeUsedIsToldAtTheViewingStart) {
    const std::string database = GetConfigFilePath().string();
    const std::string expected = Localize("error_key_database") + " " + database + " (" + ErrorReason(EISDIR) + ")";
    const std::string stored = MakeEncrypted("stored-key.txt", "stored key");
    const std::string plain = dir_ + "/password.txt";
    WriteFile(plain, "password file");
    engine_->EncryptWithPassphrase(plain, plain + ".qelvox", kPassphrase);
    std::filesystem::remove(plain);
    const std::string password = plain + ".qelvox";

    std::filesystem::rename(database, database + ".aside");
    std::filesystem::create_directory(database);
    struct Restore {
        std::string path;
        ~Restore() {
            std::filesystem::remove(path);
            std::filesystem::rename(path + ".aside", path);
        }
    } restore{database};

    for (const std::string& file : {password, stored}) {
        SCOPED_TRACE(file);
        box_.shown.clear();
        launcher_.launched.clear();
        MakeController();
        SetLaunchMode(LaunchMode::ViewFile);
        model_->filePath = file;
        StartViewing();
        ASSERT_TRUE(WaitIdle());
        ASSERT_EQ(box_.shown.size(), 1u);
        EXPECT_EQ(box_.shown[0].message, expected);
        EXPECT_EQ(controller_->GetCryptView(), nullptr);
        // The same for a file handed over to the running instance.
        channel_.lastServer->Send({file == password ? stored : password});
        ASSERT_TRUE(WaitIdle());
        ASSERT_EQ(box_.shown.size(), 2u);
        EXPECT_EQ(box_.shown[1].message, expected);
        EXPECT_EQ(controller_->GetCryptView(), nullptr);
        EXPECT_TRUE(launcher_.launched.empty());
    }
}

// The launcher's outcome arrives after the copy is open (xdg-open may wait for the application):
// success keeps the observed copy; failure removes the plain copy and its record and is told.
TEST_F(ControllerTest, ACopyNoApplicationCouldOpenGoesWithItsRecord) {
    SetLaunchMode(LaunchMode::ViewFile);
    launcher_.finishAtOnce.reset();
    const std::string opened = MakeEncrypted("letter.txt", "a letter");
    const std::string unopenable = MakeEncrypted("data.xyz", std::string("\x01\x9f\x00random", 9));
    model_->filePath = opened;
    controller_->Notify(Subject::OpenFile, {});
    channel_.lastServer->Send({unopenable});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 2u);
    auto recorded = [&](const std::string& encrypted) {
        std::vector<ObservedFile> rows;
        EXPECT_TRUE(config_->ListObservedFiles(rows));
        for (const ObservedFile& row : rows) {
            if (row.path == encrypted) return true;
        }
        return false;
    };
    // Both are observed while their launchers run.
    EXPECT_TRUE(recorded(opened));
    EXPECT_TRUE(recorded(unopenable));
    ASSERT_EQ(launcher_.running.size(), 2u);
    auto first = std::move(launcher_.running[0]);
    auto second = std::move(launcher_.running[1]);
    launcher_.running.clear();
    first(true);
    second(false);
    // The copy goes off the GUI thread, as every change to the observed copies does.
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(std::filesystem::exists(launcher_.launched[0]));
    EXPECT_TRUE(recorded(opened));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(launcher_.launched[1]).parent_path()))
        << "the plain copy stayed";
    EXPECT_FALSE(recorded(unopenable));
    ASSERT_EQ(box_.shown.size(), 1u);
    // Which file, and that no application is set for its type.
    const wxString unopenableName = wxHelper::FromUtf8(std::filesystem::canonical(unopenable).string());
    EXPECT_EQ(box_.shown[0].message,
              U8(wxString::Format(wxHelper::Localize("error_launch_application_no_app"), unopenableName, "chemical/x-xyz")));
    EXPECT_TRUE(exit_.statuses.empty());

    // An application is set for the type, and the launch fails all the same: the file is named.
    const std::string failing = MakeEncrypted("notes.txt", "notes");
    channel_.lastServer->Send({failing});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.running.size(), 1u);
    launcher_.Finish(false);
    ASSERT_TRUE(PumpUntil([&] { return box_.shown.size() == 2u; }));
    const wxString failingName = wxHelper::FromUtf8(std::filesystem::canonical(failing).string());
    EXPECT_EQ(box_.shown[1].message, U8(wxString::Format(wxHelper::Localize("error_launch_application_file"), failingName)));
}

// A write-back that fails in a scan reaches the user through the Model, which posts it to the
// event loop whichever thread the scan runs on: a notification naming the file, the reason and the kept copy, or a box without a notification
// service. A file with two names is viewed read-only, and the user is told why.
TEST_F(ControllerTest, FailedWriteBacksAndReadOnlyViewsAreTold) {
    const std::string encrypted = MakeEncrypted("report.txt", "report");
    const std::string copy = ViewWithFailuresTold(encrypted);
    ASSERT_FALSE(copy.empty());
    WriteFile(dir_ + "/plain.txt", "a plain file now stands there");
    std::filesystem::rename(dir_ + "/plain.txt", encrypted);

    for (const bool service : {true, false}) {
        SCOPED_TRACE(service ? "notification" : "box");
        notifier_.available = service;
        notifier_.shown.clear();
        notifier_.styles.clear();
        box_.shown.clear();
        WriteFile(copy, service ? "edit 1" : "edit 2");
        listener_->CheckObservedFiles();
        // Copies of earlier cases may be reported too; this file's report is the one looked for.
        auto mine = [&]() -> std::optional<std::pair<std::string, std::string>> {
            if (service) {
                for (const auto& shown : notifier_.shown) {
                    if (shown.second.find(encrypted) != std::string::npos) return shown;
                }
            } else {
                for (const Box& box : box_.shown) {
                    if (box.message.find(encrypted) != std::string::npos) return std::make_pair(box.caption, box.message);
                }
            }
            return std::nullopt;
        };
        ASSERT_TRUE(PumpUntil([&] { return mine().has_value(); }));
        const std::string text = mine()->second;
        if (service) {
            EXPECT_EQ(mine()->first, Localize("notification_write_back_failed"));
            EXPECT_TRUE(box_.shown.empty());
            // A failure carries the error icon (and urgency), never a success's information icon.
            for (std::size_t i = 0; i < notifier_.shown.size(); ++i) {
                if (notifier_.shown[i].second.find(encrypted) != std::string::npos) {
                    EXPECT_EQ(notifier_.styles[i], wxICON_ERROR);
                }
            }
        } else {
            for (const Box& box : box_.shown) EXPECT_EQ(box.style, wxICON_ERROR);
        }
        EXPECT_NE(text.find(encrypted), std::string::npos) << text;
        EXPECT_NE(text.find(copy), std::string::npos) << text;
        EXPECT_NE(text.find(Localize("write_back_not_the_file")), std::string::npos) << text;
        EXPECT_EQ(ReadFile(encrypted), "a plain file now stands there");
    }
    notifier_.available = true;

    const std::string linked = MakeEncrypted("linked.txt", "two names");
    ASSERT_EQ(::link(linked.c_str(), (dir_ + "/other-name.qelvox").c_str()), 0);
    notifier_.shown.clear();
    notifier_.styles.clear();
    channel_.lastServer->Send({linked});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat(launcher_.launched[1].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    // The copy of the first file still holds an edit it cannot write back, and a scan in the
    // meantime may tell that again; what is told of this file is one note, no failure.
    std::vector<std::size_t> told;
    for (std::size_t i = 0; i < notifier_.shown.size(); ++i) {
        if (notifier_.shown[i].second.find(linked) != std::string::npos) told.push_back(i);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(notifier_.shown[told[0]].first, Localize("notification_view_read_only"));
    EXPECT_EQ(notifier_.styles[told[0]], wxICON_INFORMATION);
}

// Refusals that no later save gets past until the user acts are told with the copy's place and
// what to do, never as kept for the next try; a file written anew under the copy's key without
// its record learning of it (as an earlier version writes a copy back) is told as that.
TEST_F(ControllerTest, RefusedWriteBacksThatWaitForTheUserSayWhatToDo) {
    SetLaunchMode(LaunchMode::ViewFile);
    listener_->SetFailureReporter([this](const WriteBackFailure& failure) { model_->ReportWriteBackFailure(failure); });
    struct Case {
        const char* what;
        const char* reasonKey;
        std::function<void(const std::string& encrypted)> act;
    };
    const std::vector<Case> cases = {
        {"changed in place since", "write_back_changed_since",
         [&](const std::string& encrypted) {
             const std::string other = MakeEncrypted("elsewhere", "changed by another route");
             WriteFile(encrypted, ReadFile(other));
         }},
        {"a plain file took its place", "write_back_not_the_file",
         [&](const std::string& encrypted) {
             WriteFile(dir_ + "/plain.txt", "a plain file now stands there");
             std::filesystem::rename(dir_ + "/plain.txt", encrypted);
         }},
        {"written anew under its key, unrecorded", "write_back_written_anew",
         [&](const std::string& encrypted) {
             std::filesystem::rename(MakeEncrypted("first-save", "the first save"), encrypted);
         }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string encrypted = MakeEncrypted("waits" + std::to_string(i), "as opened");
        const std::size_t opened = launcher_.launched.size();
        if (i == 0) {
            model_->filePath = encrypted;
            controller_->Notify(Subject::OpenFile, {});
        } else {
            channel_.lastServer->Send({encrypted});
        }
        ASSERT_TRUE(WaitIdle());
        ASSERT_EQ(launcher_.launched.size(), opened + 1);
        const std::string copy = launcher_.launched.back();
        cases[i].act(encrypted);
        const std::string standing = ReadFile(encrypted);
        notifier_.shown.clear();
        WriteFile(copy, "the user's edit");
        listener_->CheckObservedFiles();
        ASSERT_TRUE(PumpUntil([&] { return NotificationAbout(encrypted).has_value(); }));
        const wxString expected = wxString::Format(wxHelper::Localize("error_write_back_waits"), wxHelper::FromUtf8(encrypted),
                                                   wxHelper::Localize(cases[i].reasonKey), wxHelper::FromUtf8(copy));
        EXPECT_EQ(*NotificationAbout(encrypted), wxHelper::ToUtf8(expected));
        EXPECT_EQ(ReadFile(encrypted), standing);
        EXPECT_EQ(ReadFile(copy), "the user's edit");
    }
}

// Viewing a file again while its earlier copy holds changes that could not be written back:
// the copy is neither replaced nor opened again, and the user learns why and what to do.
TEST_F(ControllerTest, ViewingAgainWhileTheCopyHoldsUnwrittenChangesSaysWhatIsGoingOn) {
    SetLaunchMode(LaunchMode::ViewFile);
    const std::string encrypted = MakeEncrypted("held.txt", "held");
    model_->filePath = encrypted;
    controller_->Notify(Subject::OpenFile, {});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 1u);
    const std::string copy = launcher_.launched[0];
    // The file gets a second name: no write-back may replace it under one of them.
    ASSERT_EQ(::link(encrypted.c_str(), (dir_ + "/second-name.qelvox").c_str()), 0);
    WriteFile(copy, "an edit that cannot be written back");
    listener_->CheckObservedFiles();
    box_.shown.clear();

    channel_.lastServer->Send({encrypted});
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(ReadFile(copy), "an edit that cannot be written back");
    EXPECT_EQ(launcher_.launched.size(), 1u);
    ASSERT_EQ(box_.shown.size(), 1u);
    const std::string text = box_.shown[0].message;
    EXPECT_NE(text, Localize("error_generic"));
    EXPECT_NE(text.find(copy), std::string::npos) << text;
    EXPECT_NE(text.find(std::filesystem::canonical(encrypted).string()), std::string::npos) << text;
}

// The file is viewed again while the editor is still saving its copy (the copy changes while
// its pending save is read for the write-back): the save is written back once it settles and the
// file opens again showing it; no "earlier copy kept" box, nothing told as failed.
TEST_F(ControllerTest, ViewingAgainWhileTheCopyIsBeingSavedWritesTheSettledSaveBackAndOpens) {
    const std::string encrypted = MakeEncrypted("busy.txt", "as opened");
    const std::string copy = ViewWithFailuresTold(encrypted);
    ASSERT_FALSE(copy.empty());
    box_.shown.clear();
    notifier_.shown.clear();
    // The watcher's report of the save comes later than the view request: the watch ends here, so
    // that the view request is the first to read the save.
    listener_->Stop();

    // The save's last part arrives while its first part is being read for the write-back.
    const std::string settled = std::string(300 * 1024, 'e') + "the end of the save";
    auto reads = std::make_shared<std::atomic<int>>(0);
    SetCopyBeingReadHook([copy, settled, reads](const std::string& read) {
        if (read == copy && (*reads)++ == 0) WriteFile(copy, settled);
    });
    WriteFile(copy, std::string(300 * 1024, 'e'));
    channel_.lastServer->Send({encrypted});
    ASSERT_TRUE(WaitIdle());
    Key key;
    ASSERT_TRUE(config_->GetKey(keyGuid_, key));
    const std::string plain = dir_ + "/busy.plain";
    const auto written = [&] {
        engine_->DecryptWithKey(encrypted, plain, key);
        return ReadFile(plain) == settled;
    };
    EXPECT_TRUE(PumpUntil(written)) << "the settled save was not written back";
    SetCopyBeingReadHook(nullptr);
    EXPECT_GE(reads->load(), 1) << "the copy was not read while it was saved";
    EXPECT_TRUE(box_.shown.empty()) << box_.shown[0].message;
    EXPECT_EQ(launcher_.launched.size(), 2u);
    EXPECT_TRUE(ReadFile(copy) == settled);
    const std::optional<std::string> told = NotificationAbout(encrypted);
    EXPECT_FALSE(told.has_value()) << *told;
}

// A view request for a file whose copy is in use never throws a save away: saves made at each
// step of the request (while the encrypted file's folder is looked at, once the file to decrypt
// is taken) stay in the copy and reach the encrypted file. The watcher is off, so that the
// request alone meets the saves; the scan afterwards writes back what is still pending.
TEST_F(ControllerTest, AViewRequestNeverThrowsAwayASave) {
    const std::string encrypted = MakeEncrypted("saved.txt", "as opened");
    const std::string copy = ViewWithFailuresTold(encrypted);
    ASSERT_FALSE(copy.empty());
    const std::string folder = std::filesystem::path(encrypted).parent_path().string();
    listener_->Stop();
    box_.shown.clear();
    notifier_.shown.clear();

    // Saves in place, as an editor that keeps the copy open would, at each step the hooks see.
    std::mutex saving;
    std::string lastSave;
    int saves = 0;
    const auto save = [&](const char* when) {
        std::lock_guard<std::mutex> lock(saving);
        lastSave = "save " + std::to_string(++saves) + " " + when;
        const int fd = ::open(copy.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, lastSave.data(), lastSave.size()), static_cast<ssize_t>(lastSave.size()));
        ::close(fd);
    };
    int folderOpenings = 0;
    SetFolderOpenedHook([&](const std::string& opened) {
        if (opened == folder && folderOpenings++ == 0) save("while the encrypted file is looked at");
    });
    controller_->SetSourceTakenHook([&] { save("once the file to decrypt is taken"); });
    channel_.lastServer->Send({encrypted});
    ASSERT_TRUE(WaitIdle());
    SetFolderOpenedHook(nullptr);
    controller_->SetSourceTakenHook(nullptr);
    ASSERT_GE(saves, 1) << "no save was made during the request";
    listener_->CheckObservedFiles();

    EXPECT_EQ(ReadFile(copy), lastSave) << "the copy lost its last save";
    Key key;
    ASSERT_TRUE(config_->GetKey(keyGuid_, key));
    const std::string plain = dir_ + "/saved.plain";
    engine_->DecryptWithKey(encrypted, plain, key);
    EXPECT_EQ(ReadFile(plain), lastSave) << "the last save did not reach the encrypted file";
    EXPECT_EQ(launcher_.launched.size(), 2u);
    EXPECT_TRUE(box_.shown.empty()) << box_.shown[0].message;
    const std::optional<std::string> told = NotificationAbout(encrypted);
    EXPECT_FALSE(told.has_value()) << *told;
}

// The encrypted file was changed by another route, so the file is decrypted anew; the editor
// saves its copy by a rename while that runs. The save is neither overwritten nor orphaned: the
// copy that holds it is kept aside and told, the new copy takes its place with its own record, and
// the editor's next save there is written back. A viewing start that fails (the changed file is
// damaged) leaves the copy's record as it was: the copy's next save is still looked at.
TEST_F(ControllerTest, ASaveDuringANewDecryptionIsKeptAndTheCopyStaysObserved) {
    SetLaunchMode(LaunchMode::ViewFile);
    listener_->SetFailureReporter([this](const WriteBackFailure& failure) { model_->ReportWriteBackFailure(failure); });
    Key key;
    ASSERT_TRUE(config_->GetKey(keyGuid_, key));
    const auto decrypted = [&](const std::string& encrypted) {
        const std::string plain = dir_ + "/check.plain";
        try {
            engine_->DecryptWithKey(encrypted, plain, key);
        } catch (const std::exception& error) {
            return std::string("<failed: ") + error.what() + ">";
        }
        return ReadFile(plain);
    };
    const auto savedByRename = [](const std::string& copy, const std::string& text) {
        WriteFile(copy + ".swp", text);
        std::filesystem::rename(copy + ".swp", copy);
    };

    // Decrypted anew while the editor saves.
    const std::string encrypted = MakeEncrypted("renamed.txt", "as opened");
    model_->filePath = encrypted;
    controller_->Notify(Subject::OpenFile, {});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 1u);
    const std::string copy = launcher_.launched[0];
    WriteFile(encrypted, ReadFile(MakeEncrypted("other-route", "changed by another route")));
    box_.shown.clear();
    notifier_.shown.clear();
    bool saved = false;
    controller_->SetSourceTakenHook([&] {
        saved = true;
        savedByRename(copy, "the editor's save during the request");
    });
    channel_.lastServer->Send({encrypted});
    ASSERT_TRUE(WaitIdle());
    controller_->SetSourceTakenHook(nullptr);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(box_.shown.empty()) << box_.shown[0].message;
    ASSERT_EQ(launcher_.launched.size(), 2u);
    EXPECT_EQ(ReadFile(copy), "changed by another route");
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(copy).parent_path())) {
        if (entry.path() != copy) kept.push_back(entry.path().string());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(kept[0]), "the editor's save during the request");
    ASSERT_TRUE(PumpUntil([&] {
        const std::optional<std::string> told = NotificationAbout(kept[0]);
        return told.has_value();
    })) << "the copy kept aside was not told";
    WriteFile(copy, "the next save");
    EXPECT_TRUE(PumpUntil([&] { return decrypted(encrypted) == "the next save"; }, 10000))
        << "the next save was not written back: " << decrypted(encrypted);

    // A viewing start that fails keeps the record.
    const std::string damaged = MakeEncrypted("damaged.txt", "as opened");
    channel_.lastServer->Send({damaged});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 3u);
    const std::string damagedCopy = launcher_.launched[2];
    std::string bytes = ReadFile(MakeEncrypted("other-route-2", std::string(4000, 'x')));
    bytes[bytes.size() - 100] ^= 0x55;
    WriteFile(damaged, bytes);
    box_.shown.clear();
    notifier_.shown.clear();
    channel_.lastServer->Send({damaged});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(box_.shown.size(), 1u);
    EXPECT_EQ(box_.shown[0].message, Localize("error_integrity"));
    EXPECT_EQ(ReadFile(damagedCopy), "as opened");
    WriteFile(damagedCopy, "saved after the failed start");
    EXPECT_TRUE(PumpUntil([&] { return NotificationAbout(damaged).has_value(); }, 10000))
        << "the copy's save after a failed viewing start was not looked at";
    EXPECT_EQ(ReadFile(damagedCopy), "saved after the failed start");
}

// A copy still being saved when its file is viewed again is no copy whose changes could not be
// written back: no box, the copy is shown again as it is, and its save is written back once it
// has settled (here by the scan: the watcher is off).
TEST_F(ControllerTest, ViewingAgainWhileASaveKeepsGoingShowsTheCopyWithoutABox) {
    const std::string encrypted = MakeEncrypted("long-save.txt", "as opened");
    const std::string copy = ViewWithFailuresTold(encrypted);
    ASSERT_FALSE(copy.empty());
    box_.shown.clear();
    notifier_.shown.clear();
    listener_->Stop();

    // Each reading of the copy meets a further part of the save, for longer than any reading waits.
    const std::string part(300 * 1024, 'p');
    auto parts = std::make_shared<std::atomic<int>>(0);
    SetCopyBeingReadHook([copy, part, parts](const std::string& read) {
        if (read != copy || parts->load() >= 12) return;
        const int n = ++*parts;
        std::ofstream(copy, std::ios::binary | std::ios::app) << part << "part " << n;
    });
    WriteFile(copy, part);
    channel_.lastServer->Send({encrypted});
    ASSERT_TRUE(WaitIdle());
    SetCopyBeingReadHook(nullptr);
    EXPECT_TRUE(box_.shown.empty()) << box_.shown[0].message;
    EXPECT_EQ(launcher_.launched.size(), 2u);
    const std::string settled = ReadFile(copy);
    listener_->CheckObservedFiles();
    Key key;
    ASSERT_TRUE(config_->GetKey(keyGuid_, key));
    const std::string plain = dir_ + "/long-save.plain";
    engine_->DecryptWithKey(encrypted, plain, key);
    EXPECT_TRUE(ReadFile(plain) == settled) << "the settled save was not written back";
    EXPECT_TRUE(ReadFile(copy) == settled);
    const std::optional<std::string> told = NotificationAbout(encrypted);
    EXPECT_FALSE(told.has_value()) << *told;
}

// Ten copies saved every 50-200 ms, in place or by a rename, while the file manager asks to view
// one of the files again every second: every save reaches its encrypted file in the end, every
// copy holds its last save, and nothing is told (no box, no notification). Runs for
// OB_VIEW_STRESS_SECONDS seconds (4 by default; bench/viewing-stress.sh runs it for minutes).
TEST_F(ControllerTest, TenCopiesSavedWhileTheirFilesAreViewedAgainLoseNoSave) {
    const char* secondsText = std::getenv("OB_VIEW_STRESS_SECONDS");
    const int seconds = secondsText != nullptr ? std::atoi(secondsText) : 4;
    const char* seedText = std::getenv("OB_VIEW_STRESS_SEED");
    const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                              : std::random_device()();
    SCOPED_TRACE("OB_VIEW_STRESS_SEED=" + std::to_string(seed));
    // A fresh viewing instance, with no copy of earlier tests to tell of.
    std::vector<ObservedFile> earlier;
    ASSERT_TRUE(config_->ListObservedFiles(earlier));
    for (const ObservedFile& file : earlier) config_->DeleteObservedFile(file.name, file.hash);
    MakeController();
    SetLaunchMode(LaunchMode::ViewFile);
    listener_->SetFailureReporter([this](const WriteBackFailure& failure) { model_->ReportWriteBackFailure(failure); });
    constexpr int kCopies = 10;
    std::vector<std::string> encrypted;
    for (int i = 0; i < kCopies; ++i) encrypted.push_back(MakeEncrypted("stress" + std::to_string(i), "as opened"));
    model_->filePath = encrypted[0];
    controller_->Notify(Subject::OpenFile, {});
    ASSERT_TRUE(WaitIdle());
    for (int i = 1; i < kCopies; ++i) channel_.lastServer->Send({encrypted[i]});
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), static_cast<std::size_t>(kCopies));
    std::vector<std::string> copies(launcher_.launched.begin(), launcher_.launched.end());

    std::mutex saving;
    std::vector<std::string> lastSave(kCopies, "as opened");
    std::vector<int> savesMade(kCopies, 0);
    std::atomic<bool> stop{false};
    std::vector<std::string> failures(kCopies);
    std::vector<std::thread> editors;
    for (int i = 0; i < kCopies; ++i) {
        editors.emplace_back([&, i] {
            std::mt19937 random(seed + static_cast<unsigned>(i));
            for (int n = 1; !stop.load(); ++n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 151));
                // From a few bytes to a few hundred KiB, so that some saves are read in parts.
                const std::size_t size = random() % 4 == 0 ? 200 * 1024 + random() % (200 * 1024) : random() % 4096;
                std::string text = "save " + std::to_string(n) + " of copy " + std::to_string(i) + "\n";
                text += std::string(size, static_cast<char>('a' + n % 26));
                const std::string& copy = copies[i];
                std::lock_guard<std::mutex> lock(saving);
                if (random() % 2 == 0) {
                    const int fd = ::open(copy.c_str(), O_WRONLY | O_TRUNC);
                    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                        ::close(fd) != 0) {
                        failures[i] = "save in place: " + std::string(std::strerror(errno));
                        return;
                    }
                } else {
                    const std::string beside = copy + ".swp";
                    WriteFile(beside, text);
                    if (::rename(beside.c_str(), copy.c_str()) != 0) {
                        failures[i] = "save by rename: " + std::string(std::strerror(errno));
                        return;
                    }
                }
                lastSave[i] = text;
                ++savesMade[i];
            }
        });
    }
    std::mt19937 random(seed);
    int requests = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        PumpUntil([&] { return std::chrono::steady_clock::now() >= next; }, 2000);
        channel_.lastServer->Send({encrypted[random() % kCopies]});
        ++requests;
    }
    stop.store(true);
    for (std::thread& editor : editors) editor.join();
    for (int i = 0; i < kCopies; ++i) EXPECT_EQ(failures[i], "") << copies[i];
    ASSERT_TRUE(WaitIdle(120000));

    Key key;
    ASSERT_TRUE(config_->GetKey(keyGuid_, key));
    const std::string plain = dir_ + "/stress.plain";
    const auto holds = [&](int i) {
        try {
            engine_->DecryptWithKey(encrypted[i], plain, key);
        } catch (const std::exception&) {
            return false;
        }
        return ReadFile(plain) == lastSave[i];
    };
    const bool allWritten = PumpUntil(
        [&] {
            for (int i = 0; i < kCopies; ++i) {
                if (!holds(i)) return false;
            }
            return true;
        },
        60000);
    int saves = 0;
    for (int i = 0; i < kCopies; ++i) {
        saves += savesMade[i];
        EXPECT_TRUE(ReadFile(copies[i]) == lastSave[i]) << "copy " << i << " lost its last save";
        EXPECT_TRUE(holds(i)) << "the last save of copy " << i << " is not in its encrypted file";
    }
    EXPECT_TRUE(allWritten);
    EXPECT_EQ(launcher_.launched.size(), static_cast<std::size_t>(kCopies + requests));
    EXPECT_TRUE(box_.shown.empty()) << box_.shown[0].message;
    EXPECT_TRUE(notifier_.shown.empty()) << notifier_.shown[0].second;
    std::printf("%d saves of %d copies, %d view requests in %d s\n", saves, kCopies, requests, seconds);
}

// The keyring loses the key database's secret while the viewing instance runs: the key of the
// copy is still stored, but the key database cannot be opened. A write-back then says so, not
// that the key is gone; with the secret back, the edit is written back.
TEST_F(ControllerTest, AWriteBackWithoutTheKeyringsSecretSaysTheKeyDatabaseCannotBeOpened) {
    const std::string encrypted = MakeEncrypted("kept.txt", "kept");
    const std::string copy = ViewWithFailuresTold(encrypted);
    ASSERT_FALSE(copy.empty());
    const std::string before = ReadFile(encrypted);

    // The entry of this test's key store, through secret-tool as a user would remove it.
    const std::string entry = "name ObPyxSecretControllerTest";
    std::string saved;
    {
        FILE* lookup = ::popen(("secret-tool lookup " + entry).c_str(), "r");
        ASSERT_NE(lookup, nullptr);
        char buffer[256];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, lookup)) > 0) saved.append(buffer, n);
        ASSERT_EQ(::pclose(lookup), 0);
    }
    ASSERT_FALSE(saved.empty());
    auto restore = [&] {
        FILE* store = ::popen(("secret-tool store --label=ObPyxSecretControllerTest xdg:schema org.example.Password " +
                               entry).c_str(), "w");
        ASSERT_NE(store, nullptr);
        std::fwrite(saved.data(), 1, saved.size(), store);
        ASSERT_EQ(::pclose(store), 0);
    };
    ASSERT_EQ(std::system(("secret-tool clear " + entry).c_str()), 0);

    notifier_.shown.clear();
    WriteFile(copy, "edited while the secret is gone");
    listener_->CheckObservedFiles();
    const bool told = PumpUntil([&] { return NotificationAbout(encrypted).has_value(); });
    restore();
    ASSERT_TRUE(told);
    const std::string text = *NotificationAbout(encrypted);
    EXPECT_NE(text.find(Localize("write_back_secret_lost")), std::string::npos) << text;
    EXPECT_EQ(text.find(Localize("write_back_key_missing")), std::string::npos) << text;
    EXPECT_NE(text.find(copy), std::string::npos) << text;
    EXPECT_EQ(ReadFile(encrypted), before);
    EXPECT_EQ(ReadFile(copy), "edited while the secret is gone");

    // The secret is back: the next try writes the edit back.
    WriteFile(copy, "edited again");
    listener_->CheckObservedFiles();
    EXPECT_NE(ReadFile(encrypted), before);
}

TEST_F(ControllerTest, PassphraseFileIsViewedAfterThePasswordIsTyped) {
    SetLaunchMode(LaunchMode::ViewFile);
    const std::string plain = dir_ + "/diary.txt";
    const std::string encrypted = plain + ".qelvox";
    WriteFile(plain, "dear diary");
    engine_->EncryptWithPassphrase(plain, encrypted, "Diary#Pass1");
    std::filesystem::remove(plain);
    model_->filePath = encrypted;
    StartViewing();
    // The key is not stored: the main window asks for the password.
    ASSERT_NE(controller_->GetCryptView(), nullptr);
    EXPECT_EQ(model_->processingMode, static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase));
    EXPECT_FALSE(controller_->IsBusy());

    model_->passphrase = "Diary#Pass1";
    controller_->Notify(Subject::ProcessFile, {});
    EXPECT_TRUE(model_->passphrase.empty());
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 1u) << (box_.shown.empty() ? "" : box_.shown[0].message);
    EXPECT_EQ(launcher_.launched[0], GetCacheDir().string() + "/" + Sha256Hex(encrypted) + "/diary.txt");
    EXPECT_EQ(ReadFile(launcher_.launched[0]), "dear diary");
    EXPECT_EQ(controller_->GetCryptView(), nullptr);  // closed once the copy is open
    EXPECT_TRUE(notifier_.shown.empty());
    EXPECT_TRUE(listener_->HasObservedFiles());
    EXPECT_TRUE(config_->KeyExists(model_->keyGuid));  // stored for the write-back
}

TEST_F(ControllerTest, OpenRequestDuringDecryptionWaitsItsTurn) {
    SetLaunchMode(LaunchMode::ViewFile);
    const std::string big = MakeEncrypted("big.bin", std::string(16 << 20, 'q'));
    const std::string small = MakeEncrypted("small.txt", "small");
    model_->filePath = big;
    StartViewing();
    ASSERT_TRUE(controller_->IsBusy());
    channel_.lastServer->Send({small});
    EXPECT_EQ(controller_->QueuedRequests(), 1u);
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 2u);
    EXPECT_EQ(launcher_.launched[0], GetCacheDir().string() + "/" + Sha256Hex(big) + "/big.bin");
    EXPECT_EQ(launcher_.launched[1], GetCacheDir().string() + "/" + Sha256Hex(small) + "/small.txt");
    EXPECT_EQ(ReadFile(launcher_.launched[1]), "small");
    EXPECT_EQ(std::filesystem::file_size(launcher_.launched[0]), 16u << 20);
}

TEST_F(ControllerTest, CacheFolderThatCannotBeMadeIsReportedAndTheQueueGoesOn) {
    SetLaunchMode(LaunchMode::ViewFile);
    const std::string first = MakeEncrypted("first.txt", "one");
    const std::string second = MakeEncrypted("second.txt", "two");
    const std::string blocker = dir_ + "/not-a-folder";
    WriteFile(blocker, "x");
    const std::string savedCache = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    ::setenv("XDG_CACHE_HOME", (blocker + "/cache").c_str(), 1);
    model_->filePath = first;
    StartViewing();
    channel_.lastServer->Send({second});
    const bool idle = WaitIdle();
    ::setenv("XDG_CACHE_HOME", savedCache.c_str(), 1);
    ASSERT_TRUE(idle);
    // Both requests were taken up, each ended with a message naming the cache folder and why,
    // none was opened.
    EXPECT_EQ(box_.shown.size(), 2u);
    const std::string expected = wxHelper::ToUtf8(wxString::Format(
        wxHelper::Localize("error_create_folder"), wxHelper::FromUtf8(blocker + "/cache/obpyx"),
        wxHelper::FromUtf8(std::strerror(ENOTDIR))));
    for (const Box& box : box_.shown) {
        EXPECT_EQ(box.message, expected);
    }
    EXPECT_TRUE(launcher_.launched.empty());
    EXPECT_TRUE(exit_.statuses.empty());
    EXPECT_FALSE(controller_->IsBusy());
}

TEST_F(ControllerTest, SecondViewingStartHandsItsPathOver) {
    SetLaunchMode(LaunchMode::ViewFile);
    model_->filePath = dir_ + "/any.qelvox";
    lock_.answers = {true};
    StartViewing();
    EXPECT_EQ(channel_.sent, std::vector<std::string>{dir_ + "/any.qelvox"});
    EXPECT_EQ(channel_.servers, 0);
    EXPECT_EQ(app_.exitLoops, 1);
    EXPECT_TRUE(box_.shown.empty());
}

TEST_F(ControllerTest, UnreachableHolderIsReportedOrReplaced) {
    SetLaunchMode(LaunchMode::ViewFile);
    model_->filePath = dir_ + "/any.qelvox";
    // The holder still holds the lock but does not answer.
    lock_.answers = {true, true};
    channel_.connectResult = false;
    StartViewing();
    EXPECT_EQ(channel_.servers, 0);
    EXPECT_EQ(app_.exitLoops, 1);
    ASSERT_EQ(box_.shown.size(), 1u);
    EXPECT_EQ(box_.shown[0].message, Localize("error_generic"));
    EXPECT_EQ(exit_.statuses, std::vector<int>{1}) << "a start that could not hand its file over failed";

    // The holder ended meanwhile: this start becomes the viewing instance.
    lock_ = FakeLock();
    MakeController();
    SetLaunchMode(LaunchMode::ViewFile);
    model_->filePath = dir_ + "/any.qelvox";
    lock_.answers = {true, false};
    box_.shown.clear();
    app_.exitLoops = 0;
    controller_->Notify(Subject::OpenFile, {});
    EXPECT_EQ(channel_.servers, 1);
    EXPECT_EQ(app_.exitLoops, 0);
    EXPECT_TRUE(PumpUntil([&] { return controller_->QueuedRequests() == 0; }));
    ASSERT_EQ(box_.shown.size(), 1u);
    EXPECT_EQ(box_.shown[0].message, Localize("error_does_not_exist"));
}

TEST_F(ControllerTest, ServerThatCannotListenEndsTheStart) {
    SetLaunchMode(LaunchMode::ViewFile);
    model_->filePath = dir_ + "/any.qelvox";
    channel_.startResult = false;
    StartViewing();
    EXPECT_EQ(app_.exitLoops, 1);
    ASSERT_EQ(box_.shown.size(), 1u);
    EXPECT_EQ(box_.shown[0].message, Localize("error_generic"));
    EXPECT_EQ(exit_.statuses, std::vector<int>{1}) << "a start that cannot serve failed";
}

// A viewing start finds no folder of its own for the socket: the user learns which folders were
// tried and why, and the start fails; the same for a second start whose client cannot reach one.
TEST_F(ControllerTest, NoFolderForTheSocketIsToldByNameAndReason) {
    const std::vector<SocketFolderProblem> problems = {
        {"/tmp/obpyx-1000", SocketFolderProblem::Reason::OtherOwner, 0},
        {"/run/user/1000", SocketFolderProblem::Reason::NotAFolder, 0},
        {"/home/u/.cache/obpyx-socket", SocketFolderProblem::Reason::SystemError, EACCES},
        {"/home/a-very-long-name/.cache/obpyx-socket", SocketFolderProblem::Reason::PathTooLong, 0},
        {"/srv/shared", SocketFolderProblem::Reason::OpenToOthers, 0},
    };
    const auto expectTold = [&] {
        ASSERT_EQ(box_.shown.size(), 1u);
        const std::string& text = box_.shown[0].message;
        const std::string intro = Localize("error_socket_folder");
        EXPECT_EQ(text.substr(0, intro.find("%s")), intro.substr(0, intro.find("%s"))) << text;
        for (const char* reason : {"socket_folder_other_owner", "socket_folder_not_folder", "socket_folder_too_long",
                                   "socket_folder_open"}) {
            EXPECT_NE(text.find(Localize(reason)), std::string::npos) << reason << " in " << text;
        }
        EXPECT_NE(text.find(std::strerror(EACCES)), std::string::npos) << text;
        for (const SocketFolderProblem& problem : problems) {
            EXPECT_NE(text.find(problem.folder), std::string::npos) << problem.folder << " in " << text;
        }
        EXPECT_EQ(exit_.statuses, std::vector<int>{1});
    };
    {
        SCOPED_TRACE("the first start cannot serve");
        SetLaunchMode(LaunchMode::ViewFile);
        model_->filePath = dir_ + "/any.qelvox";
        channel_.startResult = false;
        channel_.problems = problems;
        StartViewing();
        expectTold();
    }
    {
        SCOPED_TRACE("a second start cannot reach the first");
        lock_ = FakeLock();
        lock_.answers = {true, true};
        channel_ = FakeChannel();
        channel_.connectResult = false;
        channel_.problems = problems;
        box_.shown.clear();
        exit_.statuses.clear();
        MakeController();
        SetLaunchMode(LaunchMode::ViewFile);
        model_->filePath = dir_ + "/any.qelvox";
        StartViewing();
        expectTold();
    }
    EXPECT_EQ(Localize("socket_folder_other_owner"), "belongs to another user");
}

// While the main window asks for the password of one file, files handed over are served after
// it, in the order they came: the window keeps its file, the stored-key file opens once the
// first file is open, and the next password file gets the window then.
TEST_F(ControllerTest, FilesHandedOverWhileThePasswordWindowWaitsAreServedAfterIt) {
    const std::string first = StartViewingPassphraseFile("first.txt", "first text", "First#Pass1");
    const std::string stored = MakeEncrypted("stored.txt", "stored text");
    const std::string secondPlain = dir_ + "/second.txt";
    WriteFile(secondPlain, "second text");
    engine_->EncryptWithPassphrase(secondPlain, secondPlain + ".qelvox", "Second#Pass1");
    std::filesystem::remove(secondPlain);
    const std::string second = secondPlain + ".qelvox";

    channel_.lastServer->Send({stored});
    channel_.lastServer->Send({second});
    ASSERT_TRUE(WaitIdle());
    PumpEvents(100);
    // The window still asks for the first file; nothing else was opened or told.
    wxFrame* window = controller_->GetCryptView();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->IsShown());
    EXPECT_EQ(model_->filePath, first);
    EXPECT_EQ(model_->processingMode, static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase));
    EXPECT_TRUE(launcher_.launched.empty());
    EXPECT_TRUE(box_.shown.empty());

    // The password is typed: the first file opens, then the stored-key file, and the window asks
    // for the second password file.
    model_->passphrase = "First#Pass1";
    controller_->Notify(Subject::ProcessFile, {});
    const std::string cache = GetCacheDir().string();
    ASSERT_TRUE(PumpUntil([&] {
        return launcher_.launched.size() == 2 && WaitIdle(10) && controller_->GetCryptView() != nullptr;
    }, kKeyDerivations)) << launcher_.launched.size();
    EXPECT_EQ(launcher_.launched[0], cache + "/" + Sha256Hex(first) + "/first.txt");
    EXPECT_EQ(launcher_.launched[1], cache + "/" + Sha256Hex(stored) + "/stored.txt");
    EXPECT_EQ(ReadFile(launcher_.launched[1]), "stored text");
    EXPECT_EQ(model_->filePath, second);
    EXPECT_EQ(model_->processingMode, static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase));

    // Cancel in the password window lets the file that waited for it go on.
    const std::string third = MakeEncrypted("third.txt", "third text");
    channel_.lastServer->Send({third});
    ASSERT_TRUE(WaitIdle());
    PumpEvents(100);
    EXPECT_EQ(launcher_.launched.size(), 2u);
    controller_->Notify(Subject::CloseCryptView, {});
    ASSERT_TRUE(PumpUntil([&] { return launcher_.launched.size() == 3 && WaitIdle(10); }, kKeyDerivations));
    EXPECT_EQ(launcher_.launched[2], cache + "/" + Sha256Hex(third) + "/third.txt");
    EXPECT_EQ(controller_->GetCryptView(), nullptr);
    EXPECT_TRUE(box_.shown.empty());
    EXPECT_EQ(app_.exitLoops, 0);
}

// A write-back that left something beside the encrypted file, or whose file is not known to be
// on disk or lacks its access, is told with its own words: the file it wrote into, which file
// stands where and what it holds; an unfinished output that stays is named after the failure.
TEST_F(ControllerTest, AWriteBackThatLeftSomethingTellsWhatStandsWhere) {
    SetLaunchMode(LaunchMode::ViewFile);
    using Left = WriteOutcome::Left;
    const wxString io = wxHelper::FromUtf8(ErrorReason(EIO));
    struct Case {
        const char* name;
        WriteBackFailure::Reason reason;
        int error;
        Left left;
        bool accessNotGiven;
        bool unsynced;
        std::function<wxString(const std::string& encrypted, const std::string& left, const std::string& copy)> text;
    };
    const std::vector<Case> cases = {
        {"other", WriteBackFailure::Reason::WrittenNotClean, EEXIST, Left::OtherFile, false, false,
         [](const std::string& encrypted, const std::string& left, const std::string&) {
             return wxString::Format(wxHelper::Localize("write_back_written_not_clean"), wxHelper::FromUtf8(encrypted),
                                     wxString::Format(wxHelper::Localize("write_back_other_file_aside"),
                                                      wxHelper::FromUtf8(left)));
         }},
        {"replaced", WriteBackFailure::Reason::WrittenNotClean, EIO, Left::ReplacedFile, false, false,
         [&](const std::string& encrypted, const std::string& left, const std::string&) {
             return wxString::Format(wxHelper::Localize("write_back_written_not_clean"), wxHelper::FromUtf8(encrypted),
                                     wxString::Format(wxHelper::Localize("write_back_old_file_left"), io,
                                                      wxHelper::FromUtf8(left)));
         }},
        {"access", WriteBackFailure::Reason::WrittenNotClean, EIO, Left::Nothing, true, false,
         [&](const std::string& encrypted, const std::string&, const std::string&) {
             return wxString::Format(wxHelper::Localize("write_back_written_not_clean"), wxHelper::FromUtf8(encrypted),
                                     wxString::Format(wxHelper::Localize("write_back_access_not_given"), io,
                                                      wxString("0640")));
         }},
        {"unsynced", WriteBackFailure::Reason::WrittenNotClean, EIO, Left::Nothing, false, true,
         [&](const std::string& encrypted, const std::string&, const std::string&) {
             return wxString::Format(wxHelper::Localize("write_back_written_not_clean"), wxHelper::FromUtf8(encrypted),
                                     wxString::Format(wxHelper::Localize("write_back_not_on_disk"), io));
         }},
        {"unfinished", WriteBackFailure::Reason::SystemError, EIO, Left::UnfinishedOutput, false, false,
         [&](const std::string& encrypted, const std::string& left, const std::string& copy) {
             return wxString::Format(wxHelper::Localize("error_write_back"), wxHelper::FromUtf8(encrypted), io,
                                     wxHelper::FromUtf8(copy)) +
                    " " + wxString::Format(wxHelper::Localize("write_back_output_left"), wxHelper::FromUtf8(left));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBackFailure failure;
        failure.encryptedPath = dir_ + "/" + c.name + ".qelvox";
        failure.copyPath = dir_ + "/cache/" + c.name;
        failure.reason = c.reason;
        failure.error = c.error;
        failure.left = c.left;
        failure.leftPath = c.left == Left::Nothing ? "" : dir_ + "/.ombrelune-" + c.name;
        failure.accessNotGiven = c.accessNotGiven;
        failure.finalMode = 0640;
        failure.unsynced = c.unsynced;
        model_->ReportWriteBackFailure(failure);
        ASSERT_TRUE(PumpUntil([&] { return NotificationAbout(failure.encryptedPath).has_value(); }));
        EXPECT_EQ(*NotificationAbout(failure.encryptedPath),
                  wxHelper::ToUtf8(c.text(failure.encryptedPath, failure.leftPath, failure.copyPath)));
    }
}

// Without a notification service each failed write-back is told in a message box: one box at a
// time, in the order the failures came, and failures of a copy whose box is open or waiting are
// folded into that box.
TEST_F(ControllerTest, FailedWriteBacksWithoutNotificationsGetOneBoxAtATime) {
    SetLaunchMode(LaunchMode::ViewFile);
    notifier_.available = false;
    const auto failure = [&](const std::string& name) {
        WriteBackFailure failed;
        failed.encryptedPath = dir_ + "/" + name + ".qelvox";
        failed.copyPath = dir_ + "/cache/" + name;
        failed.reason = WriteBackFailure::Reason::SystemError;
        failed.error = EACCES;
        return failed;
    };
    int depth = 0;
    int deepest = 0;
    bool first = true;
    box_.whileShown = [&] {
        deepest = std::max(deepest, ++depth);
        if (first) {
            first = false;
            // While the first box is open, three copies fail together, and the first one again
            // at each of six saves; the box's own loop delivers the reports.
            model_->ReportWriteBackFailure(failure("b"));
            for (int save = 0; save < 6; ++save) model_->ReportWriteBackFailure(failure("a"));
            model_->ReportWriteBackFailure(failure("c"));
            model_->ReportWriteBackFailure(failure("b"));
            PumpEvents(200);
        }
        --depth;
    };
    model_->ReportWriteBackFailure(failure("a"));
    ASSERT_TRUE(PumpUntil([&] { return box_.shown.size() >= 3; }));
    PumpEvents(200);
    EXPECT_EQ(deepest, 1) << "a box opened on top of another";
    ASSERT_EQ(box_.shown.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string name = std::string(1, static_cast<char>('a' + i));
        EXPECT_NE(box_.shown[i].message.find(failure(name).encryptedPath), std::string::npos) << box_.shown[i].message;
        EXPECT_EQ(box_.shown[i].style, wxICON_ERROR);
    }

    // A later failure of a copy whose box was closed is news again.
    model_->ReportWriteBackFailure(failure("a"));
    ASSERT_TRUE(PumpUntil([&] { return box_.shown.size() == 4; }));
}

// Another thread holds the engine for a long file operation (the watcher writing a copy back,
// say): the operation stops in its first progress report until released, or for 30 s at most.
// Whoever waits for the engine meanwhile waits until then, so a call that returns while the
// engine is still held has not waited for it (GaveUp() stays false).
class EngineHolder {
public:
    EngineHolder(LockedCryptoEngine* engine, const std::string& folder, const Key& key) {
        const std::string big = folder + "/big.bin";
        WriteFile(big, std::string(4 << 20, 'x'));
        thread_ = std::thread([this, engine, big, &key] {
            try {
                engine->EncryptWithKey(big, big + ".qelvox", key, 1, std::function<bool(float)>([this](float) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (running_) return false;
                    running_ = true;
                    changed_.notify_all();
                    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; })) gaveUp_ = true;
                    return false;
                }));
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        });
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(20), [&] { return running_; }));
    }
    ~EngineHolder() { Release(); }
    // True once the holder stopped holding the engine without being released.
    bool GaveUp() {
        std::lock_guard<std::mutex> lock(mutex_);
        return gaveUp_;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    bool released_ = false;
    bool gaveUp_ = false;
    std::thread thread_;
};

TEST_F(ControllerTest, FilesNamedWhileTheEngineWorksAreExaminedAtOnce) {
    const std::string encrypted = MakeEncrypted("view.txt", "view");
    Key key;
    ASSERT_TRUE(config_->GetKey(keyGuid_, key));
    EngineHolder holder(engine_, dir_, key);
    // A path typed or dropped into the main window, then a viewing start on the GUI thread:
    // neither waits for the engine, so both return while it is still held.
    model_->SetFile(encrypted);
    EXPECT_FALSE(holder.GaveUp()) << "naming the file waited for the engine";
    EXPECT_EQ(model_->processingMode, static_cast<std::int32_t>(ProcessingMode::DecryptWithKey));
    SetLaunchMode(LaunchMode::ViewFile);
    model_->filePath = encrypted;
    controller_->Notify(Subject::OpenFile, {});
    EXPECT_FALSE(holder.GaveUp()) << "the viewing start waited for the engine";
    holder.Release();
    // The viewing copy follows once the engine is free.
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(launcher_.launched.size(), 1u) << (box_.shown.empty() ? "" : box_.shown[0].message);
    EXPECT_EQ(ReadFile(launcher_.launched[0]), "view");
}

TEST_F(ControllerTest, CancelInThePasswordWindowStopsItsDecryption) {
    const std::string encrypted = StartViewingPassphraseFile("letter.txt", std::string(1 << 20, 'l'), "Letter#Pass1");
    Key key;
    ASSERT_TRUE(config_->GetKey(keyGuid_, key));
    {
        // The decryption waits for the engine while the user presses Cancel.
        EngineHolder holder(engine_, dir_, key);
        model_->passphrase = "Letter#Pass1";
        controller_->Notify(Subject::ProcessFile, {});
        ASSERT_TRUE(controller_->IsBusy());
        controller_->Notify(Subject::CloseCryptView, {});
    }
    // It stops at its first progress report: no copy, nothing opened, and with nothing left to
    // watch the instance ends.
    EXPECT_TRUE(PumpUntil([&] { return app_.exitLoops == 1; }));
    EXPECT_TRUE(launcher_.launched.empty());
    EXPECT_TRUE(box_.shown.empty());
    EXPECT_FALSE(std::filesystem::exists(GetCacheDir() / Sha256Hex(encrypted) / "letter.txt"));
}

TEST_F(ControllerTest, ViewingInstanceEndsOnceNothingIsLeftToWatch) {
    StartViewingPassphraseFile("secret.txt", "secret", "Secret#Pass1");
    wxTimer timer;
    wxTimerEvent tick(timer);

    // While the window is open, neither the timer nor a closed box ends the instance.
    controller_->OnTimer(tick);
    controller_->ShowMessage("still here", false);
    ASSERT_TRUE(WaitIdle());
    PumpEvents(100);
    EXPECT_EQ(app_.exitLoops, 0);

    // Nor while a message box is open, also once the window has gone.
    box_.whileShown = [&] {
        controller_->Notify(Subject::CloseCryptView, {});
        controller_->OnTimer(tick);
        EXPECT_TRUE(WaitIdle());
        PumpEvents(100);
        EXPECT_EQ(app_.exitLoops, 0);
    };
    controller_->ShowMessage("still here", false);
    box_.whileShown = nullptr;
    EXPECT_EQ(controller_->GetCryptView(), nullptr);

    // The box closed: no copy, no window, no operation is left, and the instance ends.
    EXPECT_TRUE(PumpUntil([&] { return app_.exitLoops == 1; }));
    EXPECT_TRUE(controller_->IsStopRequested());
}

}  // namespace
}  // namespace vexmor::obpyx
