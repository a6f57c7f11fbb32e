// The key dialogs with the real Controller, Model, crypto engine and window factory over an
// in-memory key database: the Controller builds, shows and closes the dialogs and shows its
// messages in real message boxes, which are answered in place. What must not run here (the end
// of the process, notifications, other programs, the file dialog) has recording stand-ins.
#include "Controller.h"
#include "CreateKeyView.h"
#include "DesktopServices.h"
#include "KeyListView.h"
#include "LockedCryptoEngine.h"
#include "MemoryConfig.h"
#include "Model.h"
#include "RenameKeyView.h"
#include "TempDirListener.h"
#include "WindowFactory.h"
#include "key_dialogs_test_support.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/toplevel.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vexmor::obpyx {
namespace {

using namespace test;

class NoExit : public IProcessExit {
public:
    void Exit(int status) override { ADD_FAILURE() << "the process was asked to end with status " << status; }
};
class NoNotifier : public INotifier {
public:
    bool Show(const wxString& title, const wxString&, long) override {
        shown.push_back(title);
        return true;
    }
    std::vector<wxString> shown;
};
class NoLauncher : public IDocumentLauncher {
public:
    void Launch(const wxString&, std::function<void(bool)> done) override { done(false); }
};
class NoFileSelector : public IFileSelector {
public:
    wxString Select(const wxString&, const wxString&, int, wxWindow*) override { return wxString(); }
};

const wxString kWeakPassphrase[] = {
    "The password does not meet the security requirements. \n\nIt must have a minimum of eight symbols "
    "and contain upper and lower case characters, numbers and special characters.",
    wxString::FromUTF8("Das Passwort erfüllt nicht die Sicherheitsanforderungen. \n\nDas Passwort muss "
                       "mindestens aus acht Zeichen bestehen und Groß- und Kleinbuchstaben, Zahlen und "
                       "Sonderzeichen beinhalten.")};

int Calls(const MemoryConfig& config, const std::string& name) {
    return static_cast<int>(std::count(config.calls.begin(), config.calls.end(), name));
}

wxString ByLanguage(const wxString (&texts)[2]) { return German() ? texts[1] : texts[0]; }

class KeyDialogFlowTest : public testing::Test {
protected:
    void SetUp() override {
        config.Put("{B0000000-0000-0000-0000-000000000002}", "Derived_beta@2024-03-15T13:05:09Z",
                   Utc(2024, 3, 15, 13, 5, 9));
        engine = std::make_unique<LockedCryptoEngine>(&config);
        model = std::make_unique<Model>(&config, engine.get());
        model->LoadKeys();
        model->launchMode = static_cast<std::int32_t>(LaunchMode::NoFile);
        listener = std::make_unique<TempDirListener>(&config, engine.get());
        services.application = &application;
        services.messageBox = &messageBox;
        services.processExit = &processExit;
        services.notifier = &notifier;
        services.launcher = &launcher;
        services.fileSelector = &fileSelector;
        services.windows = &windows;
        controller = std::make_unique<Controller>(model.get(), &config, engine.get(), listener.get(), services);
    }
    void TearDown() override {
        controller.reset();
        // The dialogs the Controller closed are destroyed later; they leave the Model then.
        EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); }));
        wxTheApp->SetTopWindow(nullptr);
    }

    // Asks the Controller for the dialog of subject, which opens on the next pass of the event
    // loop, runs steps inside its modal loop and returns once the dialog has closed again.
    template <typename View>
    void WithDialog(Subject subject, const std::function<void(View*)>& steps) {
        bool ran = false;
        wxWeakRef<wxDialog> shown;
        WhenShown<View>([&](View* view) {
            ran = true;
            shown = view;
            steps(view);
        });
        controller->Notify(subject, {});
        EXPECT_TRUE(PumpUntil([&] { return ran && (!shown || !shown->IsShown()); }, 120000));
        EXPECT_TRUE(ran);
    }

    // Runs steps from the event loop that is running once ready() holds, checked every ten
    // milliseconds for up to a minute (a limit a loaded machine meets). A timer polls, so input
    // events go on meanwhile.
    static void When(const char* what, std::function<bool()> ready, std::function<void()> steps) {
        auto* timer = new wxTimer;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        timer->Bind(wxEVT_TIMER, [what, timer, ready, steps, deadline](wxTimerEvent&) {
            const bool isReady = ready();
            if (!isReady && std::chrono::steady_clock::now() < deadline) return;
            timer->Stop();
            if (isReady)
                steps();
            else
                ADD_FAILURE() << "waited in vain for " << what;
            wxTheApp->CallAfter([timer] { delete timer; });
        });
        timer->Start(10);
    }

    // Runs steps inside the modal loop of the next dialog of type View that the Controller shows.
    template <typename View>
    static void WhenShown(std::function<void(View*)> steps) {
        When("the dialog", [] {
                 auto* view = dynamic_cast<View*>(wxTheApp->GetTopWindow());
                 return view && view->IsModal();
             },
             [steps] { steps(dynamic_cast<View*>(wxTheApp->GetTopWindow())); });
    }

    MemoryConfig config;
    std::unique_ptr<LockedCryptoEngine> engine;
    std::unique_ptr<Model> model;
    std::unique_ptr<TempDirListener> listener;
    WxApplication application{wxTheApp};
    WxMessageBox messageBox;
    NoExit processExit;
    NoNotifier notifier;
    NoLauncher launcher;
    NoFileSelector fileSelector;
    WindowFactory windows;
    ControllerServices services;
    std::unique_ptr<Controller> controller;
};

// Fills the create-key dialog, presses Create and waits for the dialog to take input again.
void SubmitKey(CreateKeyView* view, const wxString& name, const wxString& password) {
    ById<wxTextCtrl>(view, 0)->SetValue(name);
    ById<wxTextCtrl>(view, 1)->SetValue(password);
    Click(ById<wxButton>(view, wxID_OK));
    EXPECT_FALSE(ById<wxButton>(view, wxID_CANCEL)->IsEnabled());
    PumpUntil([&] { return ById<wxButton>(view, wxID_CANCEL)->IsEnabled(); });
}

TEST_F(KeyDialogFlowTest, RefusedKeysAreReportedAndTheCreateDialogStaysForAnotherTry) {
    struct Case {
        const char* name;
        const char* password;
        wxString message;
    };
    const Case cases[] = {
        {"beta", "Secr3t!pw", Text("A key with the same name is already stored.",
                                   "Ein Schlüssel mit demselben Namen ist bereits gespeichert.")},
        {"work", "weakpass", ByLanguage(kWeakPassphrase)},
    };
    WithDialog<CreateKeyView>(Subject::ShowCreateKey, [&](CreateKeyView* view) {
        for (const Case& c : cases) {
            wxString shown;
            wxTEST_DIALOG(SubmitKey(view, wxString::FromUTF8(c.name), wxString::FromUTF8(c.password)),
                          ExpectMessage(wxID_OK, &shown));
            EXPECT_EQ(shown, c.message);
            EXPECT_TRUE(view->IsModal());
            for (long id : {0L, 1L, 2L, long(wxID_OK), long(wxID_CANCEL)})
                EXPECT_TRUE(view->FindWindow(id)->IsEnabled()) << "control " << id;
            EXPECT_EQ(ById<wxTextCtrl>(view, 0)->GetValue(), wxString::FromUTF8(c.name));
        }
        Click(ById<wxButton>(view, wxID_CANCEL));
    });
    EXPECT_EQ(Calls(config, "AddKey"), 0);
}

// Everything from creating a key to deleting it, with the key list open throughout.
TEST_F(KeyDialogFlowTest, AKeyIsCreatedRenamedAndDeletedThroughTheDialogs) {
    // The steps outlive the handler that starts them: what they share lives here.
    wxListCtrl* rows = nullptr;
    bool menuOpened = false;
    bool renamed = false;
    int renameCloses = 0;
    wxString tooLong, empty;
    WithDialog<KeyListView>(Subject::ShowKeyList, [&](KeyListView* list) {
        rows = dynamic_cast<wxListCtrl*>(wxWindow::FindWindowByName("listCtrl", list));
        ASSERT_NE(rows, nullptr);
        ASSERT_EQ(Column(rows, 0), std::vector<std::string>{"beta"});

        // Create: the dialog waits, disabled and not closable, until the worker has made the key;
        // then the Controller closes it and the list shows the new key.
        bool sawWaiting = false;
        bool closeRefused = false;
        bool alwaysDisabled = true;
        bool created = false;
        WhenShown<CreateKeyView>([&](CreateKeyView* view) {
            ById<wxTextCtrl>(view, 0)->SetValue(wxString::FromUTF8("Büro"));
            ById<wxTextCtrl>(view, 1)->SetValue("Secr3t!pw");
            Click(ById<wxButton>(view, wxID_OK));
            sawWaiting = !ById<wxButton>(view, wxID_CANCEL)->IsEnabled();
            closeRefused = !view->Close();
            const wxWeakRef<wxDialog> alive(view);  // the Controller destroys the dialog
            PumpUntil([&] {
                if (!alive || !alive->IsShown()) return true;
                for (long id : {0L, 1L, 2L, long(wxID_OK), long(wxID_CANCEL)})
                    if (alive->FindWindow(id)->IsEnabled()) alwaysDisabled = false;
                return false;
            }, 60000);
            created = true;
        });
        Click(ById<wxButton>(list, wxID_OK));  // the dialog opens after the press has returned
        EXPECT_FALSE(created);
        ASSERT_TRUE(PumpUntil([&] { return created; }, 90000));
        EXPECT_TRUE(sawWaiting);
        EXPECT_TRUE(closeRefused);
        EXPECT_TRUE(alwaysDisabled);
        EXPECT_EQ(model->result, static_cast<std::int32_t>(ProcessingResult::KeyCreated));
        ASSERT_TRUE(PumpUntil([&] { return rows->GetItemCount() == 2; }));
        EXPECT_EQ(Column(rows, 0), (std::vector<std::string>{"beta", "Büro"}));
        EXPECT_EQ(list, wxTheApp->GetTopWindow());

        // Rename: a name too long for the derived form and an empty name are refused with their
        // messages; a good name closes the dialog once and the list follows. The rename dialog
        // runs its own event loop, so the steps go on from the loops that run.
        WhenShown<RenameKeyView>([&](RenameKeyView* view) {
            SubjectRecorder recorder;
            recorder.onNotify = [&](Subject subject) { renameCloses += subject == Subject::CloseRenameKey; };
            view->AddObserver(&recorder);
            auto* text = ById<wxTextCtrl>(view, 0);
            auto* rename = ById<wxButton>(view, wxID_OK);
            EXPECT_EQ(text->GetValue(), wxString::FromUTF8("Büro"));
            const auto submit = [&](const wxString& name) {
                text->SetValue(name);
                Click(rename);
                EXPECT_FALSE(rename->IsEnabled());
                PumpUntil([&] { return rename->IsEnabled(); });
            };
            wxTEST_DIALOG(submit(wxString(99, 'x')), ExpectMessage(wxID_OK, &tooLong));
            wxTEST_DIALOG(submit(wxString()), ExpectMessage(wxID_OK, &empty));
            text->SetValue("Neu");
            const wxWeakRef<wxDialog> alive(view);  // the Controller destroys the dialog
            Click(rename);
            PumpUntil([&] { return !alive || !alive->IsShown(); });
            if (alive) view->RemoveObserver(&recorder);
            renamed = true;
        });
        When("the end of the renaming", [&] { return renamed; }, [&, list] {
            PumpEvents(400);  // the closed menu lets go of the pointer
            EXPECT_EQ(tooLong, Text("An unexpected error has occured.", "Ein unerwarteter Fehler ist aufgetreten."));
            EXPECT_EQ(empty, Text("Please enter a key name. Empty key names are not allowed.",
                                  "Bitte geben Sie einen Schlüsselnamen ein. Leere Schlüsselnamen sind nicht erlaubt."));
            EXPECT_EQ(renameCloses, 1);
            EXPECT_TRUE(PumpUntil([&] { return Column(rows, 0) == std::vector<std::string>{"beta", "Neu"}; }));

            // Delete: No keeps the key, Yes removes it.
            wxString asked;
            wxTEST_DIALOG(ChooseFromMenu(list, rows, 1, 1), ExpectMessage(wxID_NO, &asked));
            EXPECT_TRUE(asked.StartsWith(Text("Do you really want to delete key \"Neu\"?",
                                              "Soll der Schlüssel \"Neu\" wirklich gelöscht werden?")))
                << asked;
            EXPECT_EQ(Calls(config, "DeleteKey"), 0);
            wxTEST_DIALOG(ChooseFromMenu(list, rows, 1, 1), ExpectMessage(wxID_YES, &asked));
            EXPECT_EQ(Calls(config, "DeleteKey"), 1);
            EXPECT_TRUE(PumpUntil([&] { return Column(rows, 0) == std::vector<std::string>{"beta"}; }));

            Click(ById<wxButton>(list, wxID_CANCEL));
        });
        RightClickAndChoose(list, rows, 1, 0, &menuOpened);
    });
    EXPECT_TRUE(menuOpened);
    EXPECT_TRUE(renamed);
}

}  // namespace
}  // namespace vexmor::obpyx
