// The main window, in process under Xvfb: built over a Model on an in-memory key database and a
// real engine, driven through its controls (found by their ids) and through the Model's queued
// notifications, with the Subjects it sends recorded by an observer of its own.
#include "AccessibleName.h"
#include "CryptView.h"
#include "KeyListView.h"
#include "LockedCryptoEngine.h"
#include "Localizer.h"
#include "MemoryConfig.h"
#include "Model.h"
#include "Rules.h"
#include "screenshot_support.h"
#include "ui_test_support.h"
#include "wxHelper.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexmor::obpyx::test {
namespace {

constexpr int kOk = wxID_OK;
constexpr int kCancel = wxID_CANCEL;

const char* const kGuidA = "{AAAAAAAA-0000-0000-0000-000000000001}";
const char* const kGuidB = "{BBBBBBBB-0000-0000-0000-000000000002}";
const char* const kGuidC = "{CCCCCCCC-0000-0000-0000-000000000003}";

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

wxString L(const char* key) { return wxHelper::Localize(key); }

bool German() { return LocalizerLanguage() == "de"; }

// Records every Subject the window sends.
class Recorder : public IObserver<Subject> {
public:
    void Notify(Subject subject, const std::vector<std::string>&) override { subjects.push_back(subject); }
    bool Saw(Subject subject) const {
        for (Subject s : subjects)
            if (s == subject) return true;
        return false;
    }
    std::vector<Subject> subjects;
};

// A plain file in the test's private temporary folder.
std::string MakePlainFile(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/" + name;
    std::ofstream(path) << "plain text of " << name << "\n";
    return path;
}

class CryptViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = std::make_unique<LockedCryptoEngine>(&config);
    }

    void TearDown() override {
        CloseView();
        model.reset();
    }

    void AddThreeKeys() {
        config.Put(kGuidA, "Derived_Alpha@20240101T000000Z");
        config.Put(kGuidB, "Derived_Bravo@20240101T000000Z");
        config.Put(kGuidC, "Derived_Charlie@20240101T000000Z");
    }

    Model& MakeModel() {
        model = std::make_unique<Model>(&config, engine.get());
        model->LoadKeys();
        return *model;
    }

    // Builds and shows the window over the Model as the Controller does.
    CryptView* Open() {
        if (!model) MakeModel();
        view = new CryptView(model.get());
        view->AddObserver(&recorder);
        wxTheApp->SetTopWindow(view);
        view->Show(true);
        view->Raise();
        PumpEvents(80);
        return view;
    }

    void CloseView() {
        if (!view) return;
        view->RemoveObserver(&recorder);
        wxTheApp->SetTopWindow(nullptr);
        delete view;
        view = nullptr;
        PumpEvents(20);
    }

    template <typename T>
    T* Find(int id) {
        return dynamic_cast<T*>(wxWindow::FindWindowById(id, view));
    }
    wxButton* OkButton() { return Find<wxButton>(kOk); }
    wxButton* CancelButton() { return Find<wxButton>(kCancel); }
    wxChoice* KeyChoice() { return Find<wxChoice>(CryptView::ID_KEY_CHOICE); }
    wxTextCtrl* PassphraseField() { return Find<wxTextCtrl>(CryptView::ID_PASSPHRASE); }
    wxTextCtrl* PathField() { return Find<wxTextCtrl>(CryptView::ID_FILE_PATH); }
    wxGauge* Gauge() { return Find<wxGauge>(CryptView::ID_GAUGE); }
    wxWindow* HeaderLabel() { return wxWindow::FindWindowById(CryptView::ID_HEADER_LABEL, view); }
    wxStaticText* InfoText() {
        // The hint has no id of its own: the static text that is neither a caption nor the file name.
        for (wxWindow* child : view->FindWindowById(CryptView::ID_KEY_CHOICE, view)->GetParent()->GetChildren()) {
            auto* text = dynamic_cast<wxStaticText*>(child);
            if (text && child->GetId() != CryptView::ID_FILE_LABEL && child->GetId() != CryptView::ID_FILE_PATH &&
                child->GetId() != CryptView::ID_PASSPHRASE_LABEL)
                return text;
        }
        return nullptr;
    }

    void Click(int id) {
        wxWindow* button = wxWindow::FindWindowById(id, view);
        ASSERT_NE(button, nullptr);
        wxCommandEvent click(wxEVT_BUTTON, id);
        click.SetEventObject(button);
        button->ProcessWindowEvent(click);
    }

    // A drop as the toolkit delivers it; the event owns (and deletes) its array of names.
    void Drop(const std::vector<std::string>& paths) {
        wxString* files = paths.empty() ? nullptr : new wxString[paths.size()];
        for (std::size_t i = 0; i < paths.size(); ++i) files[i] = wxHelper::FromUtf8(paths[i]);
        wxDropFilesEvent drop(wxEVT_DROP_FILES, static_cast<int>(paths.size()), files);
        drop.SetEventObject(view);
        view->ProcessWindowEvent(drop);
    }

    MemoryConfig config;
    std::unique_ptr<LockedCryptoEngine> engine;
    std::unique_ptr<Model> model;
    CryptView* view = nullptr;
    Recorder recorder;
};

// ---------------------------------------------------------------------------------------------
// The four modes

struct ModeCase {
    const char* name;
    ProcessingMode mode;
    LaunchMode launch;
    bool keys;
    const char* header;
    const char* okLabel;
    bool okEnabled;
    const char* rowLabel;
    bool choiceShown, choiceEnabled;
    bool passphraseShown, checkShown;
    bool addShown, addEnabled;
    const char* info;  // nullptr: hidden
};

const ModeCase kModes[] = {
    {"NoFile", ProcessingMode::None, LaunchMode::NoFile, true, "crypt_info_select", "ok", false,
     "crypt_select_key_label", true, true, false, false, true, true, nullptr},
    {"NoFileNoKeys", ProcessingMode::None, LaunchMode::NoFile, false, "crypt_info_select", "ok", false,
     "crypt_select_key_label", true, false, false, false, true, true, nullptr},
    {"Encrypt", ProcessingMode::Encrypt, LaunchMode::FileGiven, true, "crypt_info_encrypt",
     "crypt_button_encrypt", true, "crypt_select_key_label", true, true, false, false, true, true, nullptr},
    {"EncryptNoKey", ProcessingMode::Encrypt, LaunchMode::FileGiven, false, "crypt_info_encrypt",
     "crypt_button_encrypt", false, "crypt_select_key_label", true, false, false, false, true, true,
     "add_key_info"},
    {"DecryptPassword", ProcessingMode::DecryptWithPassphrase, LaunchMode::FileGiven, true,
     "crypt_info_decrypt", "crypt_button_decrypt", true, "crypt_passphrase_label", false, false, true, true,
     false, false, nullptr},
    {"DecryptPasswordViewing", ProcessingMode::DecryptWithPassphrase, LaunchMode::ViewFile, true,
     "crypt_info_decrypt", "label_open", true, "crypt_passphrase_label", false, false, true, true, false,
     false, nullptr},
    {"DecryptKey", ProcessingMode::DecryptWithKey, LaunchMode::FileGiven, true, "crypt_info_decrypt",
     "crypt_button_decrypt", true, "crypt_select_key_label", true, false, false, false, true, false,
     "crypt_decrypt_key_available"},
};

TEST_F(CryptViewTest, EachModeShowsItsControlsLabelsAndStates) {
    for (const ModeCase& c : kModes) {
        SCOPED_TRACE(c.name);
        config = MemoryConfig();
        if (c.keys) AddThreeKeys();
        MakeModel();
        model->launchMode = static_cast<std::int32_t>(c.launch);
        model->processingMode = static_cast<std::int32_t>(c.mode);
        if (c.mode != ProcessingMode::None) model->filePath = MakePlainFile("mode.txt");
        if (c.mode == ProcessingMode::DecryptWithKey) model->keyGuid = kGuidB;
        Open();

        EXPECT_EQ(view->GetTitle(), wxHelper::FromUtf8(model->GetProgramName()));
        EXPECT_EQ(static_cast<wxControl*>(HeaderLabel())->GetLabel(), L(c.header));
        EXPECT_EQ(OkButton()->GetLabel(), L(c.okLabel));
        EXPECT_EQ(OkButton()->IsEnabled(), c.okEnabled);
        EXPECT_EQ(CancelButton()->GetLabel(), L("cancel"));
        auto* rowLabel = Find<wxStaticText>(CryptView::ID_PASSPHRASE_LABEL);
        EXPECT_TRUE(rowLabel->IsShown());
        EXPECT_EQ(rowLabel->GetLabel(), L(c.rowLabel));
        EXPECT_EQ(KeyChoice()->IsShown(), c.choiceShown);
        if (c.choiceShown) { EXPECT_EQ(KeyChoice()->IsEnabled(), c.choiceEnabled); }
        EXPECT_EQ(KeyChoice()->GetCount(), c.keys ? 3u : 0u);
        EXPECT_EQ(PassphraseField()->IsShown(), c.passphraseShown);
        EXPECT_EQ(Find<wxCheckBox>(CryptView::ID_SHOW_PASSPHRASE)->IsShown(), c.checkShown);
        auto* add = Find<wxButton>(CryptView::ID_ADD_KEY);
        EXPECT_EQ(add->IsShown(), c.addShown);
        if (c.addShown) { EXPECT_EQ(add->IsEnabled(), c.addEnabled); }
        wxStaticText* info = InfoText();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->IsShown(), c.info != nullptr);
        if (c.info) {
            EXPECT_EQ(info->GetLabel(), L(c.info));
            if (std::string(c.info) == "add_key_info") {
                EXPECT_EQ(info->GetForegroundColour(), *wxRED);
            } else {
                EXPECT_NE(info->GetForegroundColour(), *wxRED);
            }
        }
        // The file row: a path field and browse button only for a window built without a file.
        const bool built = c.mode == ProcessingMode::None;
        EXPECT_EQ(PathField() != nullptr, built);
        EXPECT_EQ(wxWindow::FindWindowById(CryptView::ID_BROWSE, view) != nullptr, built);
        if (!built) {
            auto* name = Find<wxStaticText>(CryptView::ID_FILE_PATH);
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(name->GetLabelText(), wxHelper::FromUtf8(model->filePath));
        }
        if (c.launch == LaunchMode::ViewFile && c.mode == ProcessingMode::DecryptWithPassphrase) {
            EXPECT_EQ(wxWindow::FindFocus(), PassphraseField());
        }
        // The gauge only shows while an operation runs.
        EXPECT_FALSE(Gauge()->IsShown());
        CloseView();
        model.reset();
    }
}

// The texts as this language's table gives them (one run in English, one in German).
TEST_F(CryptViewTest, LabelsAreThoseOfTheTableInTheRunningLanguage) {
    AddThreeKeys();
    MakeModel();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::Encrypt);
    model->filePath = MakePlainFile("lang.txt");
    Open();
    const bool de = German();
    EXPECT_EQ(OkButton()->GetLabel(), de ? wxString::FromUTF8("&Verschlüsseln") : wxString("&Encrypt"));
    EXPECT_EQ(CancelButton()->GetLabel(), de ? wxString("A&bbrechen") : wxString("&Cancel"));
    EXPECT_EQ(static_cast<wxControl*>(HeaderLabel())->GetLabel(),
              de ? wxString::FromUTF8("Passwortgeschützte Datei erzeugen") : wxString("Create password protected file"));
    EXPECT_EQ(Find<wxStaticText>(CryptView::ID_PASSPHRASE_LABEL)->GetLabel(),
              de ? wxString::FromUTF8("&Schlüssel:") : wxString("&Key:"));
    EXPECT_EQ(Find<wxButton>(CryptView::ID_ADD_KEY)->GetLabel(),
              de ? wxString::FromUTF8("&Erzeugen…") : wxString::FromUTF8("C&reate…"));
    EXPECT_EQ(Find<wxStaticText>(CryptView::ID_FILE_LABEL)->GetLabel(), de ? wxString("&Datei:") : wxString("&File:"));
    // Display names, not stored names.
    EXPECT_EQ(KeyChoice()->GetString(0), "Alpha");
}

// ---------------------------------------------------------------------------------------------
// Key preselection

TEST_F(CryptViewTest, PreselectionPrefersTheModelsKeyThenTheLastUsedThenTheFirst) {
    struct Case {
        const char* name;
        std::string modelGuid;
        std::string lastUsed;
        ProcessingMode mode;
        int selection;
        std::string guidAfter;
    };
    const Case cases[] = {
        {"model key wins", kGuidB, kGuidC, ProcessingMode::Encrypt, 1, kGuidB},
        {"last used", "", kGuidC, ProcessingMode::Encrypt, 2, kGuidC},
        {"first", "", "", ProcessingMode::Encrypt, 0, kGuidA},
        {"letter case matters", Lower(kGuidB), kGuidC, ProcessingMode::Encrypt, 0, kGuidA},
        {"unknown model key", "{00000000-0000-0000-0000-00000000FFFF}", kGuidC, ProcessingMode::None, 0, kGuidA},
        {"stale last used", "", "{00000000-0000-0000-0000-00000000FFFF}", ProcessingMode::None, 0, kGuidA},
        // A password decryption keeps the Model's key: the choice does not overwrite it.
        {"password decryption", "{00000000-0000-0000-0000-00000000FFFF}", kGuidC,
         ProcessingMode::DecryptWithPassphrase, -1, "{00000000-0000-0000-0000-00000000FFFF}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config = MemoryConfig();
        AddThreeKeys();
        if (!c.lastUsed.empty()) config.lastUsed["obpyx"] = c.lastUsed;
        MakeModel();
        model->processingMode = static_cast<std::int32_t>(c.mode);
        if (c.mode != ProcessingMode::None) model->filePath = MakePlainFile("pre.txt");
        model->keyGuid = c.modelGuid;
        Open();
        if (c.selection >= 0) { EXPECT_EQ(KeyChoice()->GetSelection(), c.selection); }
        EXPECT_EQ(model->keyGuid, c.guidAfter);
        CloseView();
        model.reset();
    }
}

// The key choice shows a name with a direction override or zero-width characters escaped, so
// "a<U+202E>gnp.exe" never reads "aexe.png".
TEST_F(CryptViewTest, TheKeyChoiceShowsFormatCharactersEscaped) {
    config.Put(kGuidA, "Derived_a\xE2\x80\xAEgnp.exe\xEF\xBB\xBF@20240101T000000Z");
    MakeModel();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::Encrypt);
    model->filePath = MakePlainFile("choice.txt");
    Open();
    ASSERT_EQ(KeyChoice()->GetCount(), 1u);
    EXPECT_EQ(wxHelper::ToUtf8(KeyChoice()->GetString(0)), "a\\u202Egnp.exe\\uFEFF");
}

// Two password files stored as keys carry one name: each is shown with the date and GUID the key
// list shows for it, and the choice is wide enough to show them whole. A name no other key has
// is shown alone.
TEST_F(CryptViewTest, KeysOfOneNameAreToldApartByDateAndGuid) {
    std::tm first{};
    first.tm_year = 124;
    first.tm_mon = 2;
    first.tm_mday = 15;
    first.tm_hour = 13;
    std::tm second = first;
    second.tm_min = 5;
    config.Put(kGuidA, "Derived_local@20240315T130000Z", first);
    config.Put(kGuidB, "Derived_local@20240315T130500Z", second);
    config.Put(kGuidC, "Derived_other@20240315T130000Z", first);
    MakeModel();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::Encrypt);
    model->filePath = MakePlainFile("same-names.txt");
    Open();
    std::set<std::string> shown;
    for (unsigned int i = 0; i < KeyChoice()->GetCount(); ++i) shown.insert(wxHelper::ToUtf8(KeyChoice()->GetString(i)));
    EXPECT_EQ(shown, (std::set<std::string>{"local (" + KeyListView::FormatDate(first) + ", " + kGuidA + ")",
                                            "local (" + KeyListView::FormatDate(second) + ", " + kGuidB + ")",
                                            "other"}));
    // The choice is as wide as its longest item, and the window holds it whole.
    wxClientDC dc(KeyChoice());
    dc.SetFont(KeyChoice()->GetFont());
    for (const std::string& item : shown)
        EXPECT_GT(KeyChoice()->GetSize().GetWidth(), dc.GetTextExtent(wxHelper::FromUtf8(item)).GetWidth()) << item;
    EXPECT_LE(KeyChoice()->GetScreenRect().GetRight(), view->GetScreenRect().GetRight());
}

// On a small screen (a high scale factor) and with a large font, the window still fits the
// screen's work area with its buttons inside it, every button, label and check box is as large as
// its text needs, and the header title shows whole, clear of the mark in the header image. Run at
// the default size and font, and at GDK_SCALE=2 with an 18-point font in English and German (with
// screenshots of each mode when OB_SCREENSHOT_DIR is set).
TEST_F(CryptViewTest, TheWindowFitsTheScreenAndEveryButtonHoldsItsText) {
    std::tm first{};
    first.tm_year = 124;
    first.tm_mon = 2;
    first.tm_mday = 15;
    std::tm second = first;
    second.tm_min = 5;
    // Two keys of one long name: each is shown with its date and GUID.
    config.Put(kGuidA, "Derived_Quarterly reports of the finance department@20240315T000000Z", first);
    config.Put(kGuidB, "Derived_Quarterly reports of the finance department@20240315T000500Z", second);
    struct Case {
        const char* name;
        ProcessingMode mode;
        bool file;
    } const cases[] = {{"no file", ProcessingMode::None, false},
                       {"encrypt", ProcessingMode::Encrypt, true},
                       {"password", ProcessingMode::DecryptWithPassphrase, true},
                       {"key", ProcessingMode::DecryptWithKey, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeModel();
        model->processingMode = static_cast<std::int32_t>(c.mode);
        if (c.file) model->filePath = MakePlainFile("fits.txt");
        if (c.mode == ProcessingMode::DecryptWithKey) model->keyGuid = kGuidA;
        Open();
        Screenshot(view, std::string("cryptview-fits-") + c.name);
        const int display = wxDisplay::GetFromWindow(view);
        const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned int>(display)).GetClientArea();
        EXPECT_LE(view->GetSize().GetWidth(), area.GetWidth());
        EXPECT_LE(view->GetSize().GetHeight(), area.GetHeight());
        for (int id : {kOk, kCancel, static_cast<int>(CryptView::ID_BROWSE), static_cast<int>(CryptView::ID_ADD_KEY)}) {
            auto* button = Find<wxButton>(id);
            if (button == nullptr || !button->IsShown()) continue;
            SCOPED_TRACE(wxHelper::ToUtf8(button->GetLabel()));
            const wxSize best = button->GetBestSize();
            EXPECT_GE(button->GetSize().GetWidth(), best.GetWidth());
            EXPECT_GE(button->GetSize().GetHeight(), best.GetHeight());
            EXPECT_LE(button->GetScreenRect().GetRight(), view->GetScreenRect().GetRight());
            EXPECT_LE(button->GetScreenRect().GetBottom(), view->GetScreenRect().GetBottom());
        }
        // Every label and the check box hold their texts; the file's path alone is shortened in
        // its middle by design.
        std::function<void(wxWindow*)> checkTexts = [&](wxWindow* parent) {
            for (wxWindow* child : parent->GetChildren()) {
                const bool text = dynamic_cast<wxStaticText*>(child) != nullptr || dynamic_cast<wxCheckBox*>(child);
                if (text && child->IsShown() && child->GetId() != CryptView::ID_FILE_PATH &&
                    child != HeaderLabel()) {
                    ExpectTextWhole(child);
                }
                checkTexts(child);
            }
        };
        checkTexts(view);
        ExpectTitleWholeAndClearOfTheMark(HeaderLabel());
        CloseView();
    }
}

TEST_F(CryptViewTest, ANewKeyIsSelectedWhenTheKeyListChanges) {
    config.Put(kGuidB, "Derived_Bravo@20240101T000000Z");
    MakeModel();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::Encrypt);
    model->filePath = MakePlainFile("newkey.txt");
    config.lastUsed["obpyx"] = kGuidB;
    Open();
    EXPECT_EQ(model->keyGuid, kGuidB);
    // A key made meanwhile: the key worker writes its GUID and refreshes the list.
    config.Put(kGuidA, "Derived_Alpha@20240101T000000Z");
    model->keyGuid = kGuidA;
    model->RefreshKeys();
    ASSERT_TRUE(PumpUntil([&] { return KeyChoice()->GetCount() == 2; }));
    EXPECT_EQ(KeyChoice()->GetSelection(), 0);
    EXPECT_EQ(KeyChoice()->GetString(0), "Alpha");
    EXPECT_EQ(model->keyGuid, kGuidA);
    // Picking another key writes it into the Model.
    KeyChoice()->SetSelection(1);
    wxCommandEvent pick(wxEVT_CHOICE, CryptView::ID_KEY_CHOICE);
    pick.SetEventObject(KeyChoice());
    pick.SetInt(1);
    KeyChoice()->ProcessWindowEvent(pick);
    EXPECT_EQ(model->keyGuid, kGuidB);
}

// ---------------------------------------------------------------------------------------------
// The file: path field and drops

TEST_F(CryptViewTest, ThePathFieldChoosesTheFileOnlyWhenItsTextDiffers) {
    AddThreeKeys();
    MakeModel();
    model->launchMode = static_cast<std::int32_t>(LaunchMode::NoFile);
    Open();
    ASSERT_NE(PathField(), nullptr);
    // An empty path names nothing: the field has the focus.
    EXPECT_EQ(wxWindow::FindFocus(), PathField());

    const std::string path = MakePlainFile("typed name & more.txt");
    PathField()->SetValue(wxHelper::FromUtf8(path));
    ASSERT_TRUE(PumpUntil([&] { return OkButton()->IsEnabled(); }));
    EXPECT_EQ(model->filePath, path);
    EXPECT_EQ(model->processingMode, static_cast<std::int32_t>(ProcessingMode::Encrypt));
    EXPECT_EQ(static_cast<wxControl*>(HeaderLabel())->GetLabel(), L("crypt_info_encrypt"));
    EXPECT_EQ(OkButton()->GetLabel(), L("crypt_button_encrypt"));
    EXPECT_EQ(PathField()->GetValue(), wxHelper::FromUtf8(path));

    // The same text again does not choose the file again (SetFile would rewrite the template).
    model->targetPath = "unchanged";
    PathField()->SetValue(wxHelper::FromUtf8(path));
    PumpEvents(100);
    EXPECT_EQ(model->targetPath, "unchanged");

    // Clearing the field forgets the file.
    PathField()->SetValue(wxEmptyString);
    ASSERT_TRUE(PumpUntil([&] { return !OkButton()->IsEnabled(); }));
    EXPECT_EQ(model->filePath, "");
    EXPECT_EQ(model->processingMode, static_cast<std::int32_t>(ProcessingMode::None));
    EXPECT_EQ(OkButton()->GetLabel(), L("ok"));
    EXPECT_TRUE(recorder.subjects.empty());
}

TEST_F(CryptViewTest, OneDroppedFileIsChosenAndTwoAreReported) {
    AddThreeKeys();
    MakeModel();
    model->launchMode = static_cast<std::int32_t>(LaunchMode::NoFile);
    Open();
    const std::string first = MakePlainFile("dropped.txt");
    const std::string second = MakePlainFile("second.txt");

    Drop({first, second});
    PumpEvents(50);
    ASSERT_EQ(recorder.subjects, std::vector<Subject>{Subject::MultipleFiles});
    EXPECT_EQ(model->filePath, "");

    Drop({first});
    ASSERT_TRUE(PumpUntil([&] { return model->filePath == first && OkButton()->IsEnabled(); }));
    EXPECT_EQ(PathField()->GetValue(), wxHelper::FromUtf8(first));
    // The chosen file moves the focus to the key choice.
    EXPECT_EQ(wxWindow::FindFocus(), KeyChoice());
    EXPECT_EQ(recorder.subjects.size(), 1u);

    Drop({});
    PumpEvents(30);
    EXPECT_EQ(model->filePath, first);
    EXPECT_EQ(recorder.subjects.size(), 1u);
}

TEST_F(CryptViewTest, AWindowBuiltWithAFileStillTakesADropButNotOnTheViewingRoad) {
    AddThreeKeys();
    MakeModel();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::Encrypt);
    const std::string first = MakePlainFile("first.txt");
    model->filePath = first;
    Open();
    EXPECT_EQ(PathField(), nullptr);
    const std::string other = MakePlainFile("other & co.txt");
    Drop({other});
    ASSERT_TRUE(PumpUntil([&] { return model->filePath == other; }));
    PumpEvents(50);
    // The file name is shown literally ("&" is no mnemonic).
    EXPECT_EQ(Find<wxStaticText>(CryptView::ID_FILE_PATH)->GetLabelText(), wxHelper::FromUtf8(other));
    CloseView();

    model->launchMode = static_cast<std::int32_t>(LaunchMode::ViewFile);
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
    Open();
    Drop({first});
    Drop({first, other});
    PumpEvents(50);
    EXPECT_EQ(model->filePath, other);
    EXPECT_TRUE(recorder.subjects.empty());
}

// ---------------------------------------------------------------------------------------------
// OK, Cancel and the running operation

TEST_F(CryptViewTest, OkStoresThePasswordDisablesOkAndLocksWhatTheWorkerReads) {
    AddThreeKeys();
    MakeModel();
    model->launchMode = static_cast<std::int32_t>(LaunchMode::NoFile);
    Open();
    const std::string path = MakePlainFile("secret.txt");
    PathField()->SetValue(wxHelper::FromUtf8(path));
    ASSERT_TRUE(PumpUntil([&] { return OkButton()->IsEnabled(); }));
    // Shown as a password decryption, as for a file whose key was derived from a password.
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
    model->keyGuid = kGuidC;
    view->UpdateView();
    PassphraseField()->ChangeValue(wxString::FromUTF8("Geheim-Wört 1"));

    Click(kOk);
    EXPECT_EQ(recorder.subjects, std::vector<Subject>{Subject::ProcessFile});
    EXPECT_EQ(model->passphrase, "Geheim-Wört 1");
    EXPECT_TRUE(view->IsProcessing());
    EXPECT_FALSE(OkButton()->IsEnabled());
    EXPECT_TRUE(Gauge()->IsShown());
    EXPECT_FALSE(PathField()->IsEnabled());
    EXPECT_FALSE(Find<wxButton>(CryptView::ID_BROWSE)->IsEnabled());
    EXPECT_FALSE(KeyChoice()->IsEnabled());
    EXPECT_FALSE(Find<wxButton>(CryptView::ID_ADD_KEY)->IsEnabled());

    // Nothing the worker reads changes meanwhile: no drop, no new path, no key, no second OK, and
    // a refresh of the Model's state waits for the result.
    Drop({MakePlainFile("late.txt")});
    Click(CryptView::ID_BROWSE);
    Click(CryptView::ID_ADD_KEY);
    wxCommandEvent keyList(wxEVT_MENU, CryptView::ID_KEY_LIST);
    view->ProcessWindowEvent(keyList);
    KeyChoice()->SetSelection(0);
    wxCommandEvent pick(wxEVT_CHOICE, CryptView::ID_KEY_CHOICE);
    pick.SetEventObject(KeyChoice());
    KeyChoice()->ProcessWindowEvent(pick);
    Click(kOk);
    model->PostNotification(Subject::KeyListChanged);
    PumpEvents(100);
    EXPECT_EQ(model->filePath, path);
    EXPECT_EQ(model->keyGuid, kGuidC);
    EXPECT_EQ(recorder.subjects, std::vector<Subject>{Subject::ProcessFile});
    EXPECT_FALSE(OkButton()->IsEnabled());

    // The result: the worker has forgotten the file (started without one); the deferred refresh
    // shows that, and the cancel button now reads "close".
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::None);
    model->filePath.clear();
    model->SetResult(static_cast<int>(ProcessingResult::Decrypted), std::string("/tmp/out.txt"));
    ASSERT_TRUE(PumpUntil([&] { return !view->IsProcessing(); }));
    EXPECT_FALSE(Gauge()->IsShown());
    EXPECT_EQ(CancelButton()->GetLabel(), L("close"));
    EXPECT_TRUE(PathField()->IsEnabled());
    EXPECT_EQ(PathField()->GetValue(), "");
    EXPECT_TRUE(KeyChoice()->IsEnabled());
    EXPECT_EQ(OkButton()->GetLabel(), L("ok"));
    // The key picked during the run is written now.
    EXPECT_EQ(model->keyGuid, kGuidA);
}

TEST_F(CryptViewTest, AFailedOperationLeavesTheCancelLabelAndTheNextRefreshEnablesOk) {
    AddThreeKeys();
    MakeModel();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::Encrypt);
    model->filePath = MakePlainFile("fail.txt");
    Open();
    // A hidden, empty password field stores an empty password.
    model->passphrase = "stale";
    Click(kOk);
    EXPECT_EQ(model->passphrase, "");
    model->SetResult(static_cast<int>(ProcessingResult::CreateFailed), std::string("/x"));
    ASSERT_TRUE(PumpUntil([&] { return !view->IsProcessing(); }));
    EXPECT_EQ(CancelButton()->GetLabel(), L("cancel"));
    EXPECT_FALSE(OkButton()->IsEnabled());
    // The Controller refreshes the window after its message.
    view->UpdateView();
    EXPECT_TRUE(OkButton()->IsEnabled());
    EXPECT_TRUE(KeyChoice()->IsEnabled());
}

TEST_F(CryptViewTest, EnterInThePasswordFieldStartsTheOperation) {
    MakeModel();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
    model->filePath = MakePlainFile("enter.txt");
    model->launchMode = static_cast<std::int32_t>(LaunchMode::ViewFile);
    Open();
    wxTextCtrl* field = PassphraseField();
    field->SetFocus();
    PumpEvents(50);
    wxUIActionSimulator sim;
    const wxRect rect = field->GetScreenRect();
    sim.MouseMove(rect.GetX() + rect.GetWidth() / 2, rect.GetY() + rect.GetHeight() / 2);
    PumpEvents(50);
    sim.Text("Abc1-xyz");
    sim.Char(WXK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return !recorder.subjects.empty(); }));
    EXPECT_EQ(recorder.subjects, std::vector<Subject>{Subject::ProcessFile});
    EXPECT_EQ(model->passphrase, "Abc1-xyz");
    // While it runs, Enter does nothing more.
    sim.Char(WXK_RETURN);
    PumpEvents(200);
    EXPECT_EQ(recorder.subjects.size(), 1u);
}

// The window itself turns the field's Enter into OK, also for the field that the show-password
// switch builds anew; it does not rely on the toolkit pressing a default button.
TEST_F(CryptViewTest, TheEnterOfThePasswordFieldIsHandledByTheWindow) {
    MakeModel();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
    model->filePath = MakePlainFile("enter2.txt");
    Open();
    for (bool rebuilt : {false, true}) {
        SCOPED_TRACE(rebuilt ? "rebuilt field" : "first field");
        recorder.subjects.clear();
        if (rebuilt) {
            auto* check = Find<wxCheckBox>(CryptView::ID_SHOW_PASSPHRASE);
            check->SetValue(true);
            wxCommandEvent toggle(wxEVT_CHECKBOX, CryptView::ID_SHOW_PASSPHRASE);
            toggle.SetEventObject(check);
            check->ProcessWindowEvent(toggle);
        }
        PassphraseField()->ChangeValue(rebuilt ? "second-1A" : "first-1A");
        wxCommandEvent enter(wxEVT_TEXT_ENTER, CryptView::ID_PASSPHRASE);
        enter.SetEventObject(PassphraseField());
        PassphraseField()->ProcessWindowEvent(enter);
        EXPECT_EQ(recorder.subjects, std::vector<Subject>{Subject::ProcessFile});
        EXPECT_EQ(model->passphrase, rebuilt ? "second-1A" : "first-1A");
        model->SetResult(static_cast<int>(ProcessingResult::WrongPassphrase), std::string());
        ASSERT_TRUE(PumpUntil([&] { return !view->IsProcessing(); }));
        view->UpdateView();
    }
    // With OK disabled (no file), Enter starts nothing.
    recorder.subjects.clear();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::None);
    view->UpdateView();
    wxCommandEvent enter(wxEVT_TEXT_ENTER, CryptView::ID_PASSPHRASE);
    enter.SetEventObject(PassphraseField());
    PassphraseField()->ProcessWindowEvent(enter);
    EXPECT_TRUE(recorder.subjects.empty());
}

TEST_F(CryptViewTest, CancelQuitsOrClosesOnlyTheWindowWhenViewing) {
    const std::pair<LaunchMode, Subject> cases[] = {
        {LaunchMode::NoFile, Subject::Quit},
        {LaunchMode::FileGiven, Subject::Quit},
        {LaunchMode::ViewFile, Subject::CloseCryptView},
    };
    for (const auto& [launch, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(launch));
        MakeModel();
        model->launchMode = static_cast<std::int32_t>(launch);
        Open();
        recorder.subjects.clear();
        Click(kCancel);
        EXPECT_EQ(recorder.subjects, std::vector<Subject>{expected});
        CloseView();
    }
}

TEST_F(CryptViewTest, ButtonsAndMenuItemsSendTheirSubjects) {
    MakeModel();
    model->launchMode = static_cast<std::int32_t>(LaunchMode::NoFile);
    Open();
    Click(CryptView::ID_BROWSE);
    Click(CryptView::ID_ADD_KEY);
    for (int id : {static_cast<int>(wxID_ABOUT), static_cast<int>(CryptView::ID_KEY_LIST)}) {
        wxCommandEvent item(wxEVT_MENU, id);
        view->ProcessWindowEvent(item);
    }
    EXPECT_EQ(recorder.subjects, (std::vector<Subject>{Subject::BrowseFile, Subject::ShowCreateKey,
                                                        Subject::ShowAbout, Subject::ShowKeyList}));
}

TEST_F(CryptViewTest, TheSettingsMenuListsItsItemsAndGoesAway) {
    MakeModel();
    Open();
    std::vector<std::pair<int, wxString>> items;
    bool keyListEnabled = false;
    view->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
        event.Skip();
        wxMenu* menu = event.GetMenu();
        if (!menu || !items.empty()) return;
        for (wxMenuItem* item : menu->GetMenuItems())
            items.emplace_back(item->IsSeparator() ? 0 : item->GetId(), item->GetItemLabel());
        keyListEnabled = menu->IsEnabled(CryptView::ID_KEY_LIST);
        // Close the popup as a user would.
        wxTheApp->CallAfter([] {
            wxUIActionSimulator sim;
            sim.Char(WXK_ESCAPE);
        });
    });
    // The menu opens on the next pass of the event loop, after the press has returned.
    Click(CryptView::ID_SETTINGS);
    EXPECT_TRUE(items.empty());
    ASSERT_TRUE(PumpUntil([&] { return !items.empty(); }));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].first, CryptView::ID_KEY_LIST);
    EXPECT_EQ(items[0].second, L("keylist_menu"));
    EXPECT_EQ(items[1].first, 0);
    EXPECT_EQ(items[2].first, wxID_ABOUT);
    wxString about = L("about_menu");
    about.Replace("%s", wxHelper::FromUtf8(model->GetProgramName()));
    EXPECT_EQ(items[2].second, about);
    EXPECT_EQ(items[3].first, wxID_HELP);
    EXPECT_EQ(items[3].second, L("help_menu"));
    EXPECT_TRUE(keyListEnabled);
    EXPECT_TRUE(recorder.subjects.empty());

    // While an operation runs, the key list (which can delete keys) is not offered.
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
    model->filePath = MakePlainFile("menu.txt");
    view->UpdateView();
    Click(kOk);
    items.clear();
    keyListEnabled = true;
    Click(CryptView::ID_SETTINGS);
    ASSERT_TRUE(PumpUntil([&] { return !items.empty(); }));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_FALSE(keyListEnabled);
}

// ---------------------------------------------------------------------------------------------
// Show password

TEST_F(CryptViewTest, ShowPasswordKeepsTheTextAndTheTabOrder) {
    for (bool withPathField : {true, false}) {
        SCOPED_TRACE(withPathField ? "path field" : "file name");
        MakeModel();
        if (!withPathField) {
            model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
            model->filePath = MakePlainFile("show.txt");
        }
        Open();
        if (withPathField) {
            model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
            view->UpdateView();
        }
        PassphraseField()->ChangeValue("Typed-Secret 9");
        auto* check = Find<wxCheckBox>(CryptView::ID_SHOW_PASSPHRASE);
        for (bool show : {true, false, true}) {
            check->SetValue(show);
            wxCommandEvent toggle(wxEVT_CHECKBOX, CryptView::ID_SHOW_PASSPHRASE);
            toggle.SetEventObject(check);
            toggle.SetInt(show ? 1 : 0);
            check->ProcessWindowEvent(toggle);
            PumpEvents(30);
            wxTextCtrl* field = PassphraseField();
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(field->GetValue(), "Typed-Secret 9");
            EXPECT_EQ(field->HasFlag(wxTE_PASSWORD), !show);
            EXPECT_TRUE(field->IsShown());
            auto* label = Find<wxStaticText>(CryptView::ID_PASSPHRASE_LABEL);
            EXPECT_EQ(label->GetLabel(), L("crypt_passphrase_label"));
            EXPECT_TRUE(label->IsShown());
            EXPECT_EQ(field->GetContainingSizer(), KeyChoice()->GetContainingSizer());

            // Tab order of the controls the user reaches in this mode.
            std::vector<wxWindow*> order;
            for (wxWindow* child : field->GetParent()->GetChildren())
                if (child->IsShown() && child->IsEnabled() && child->CanAcceptFocus()) order.push_back(child);
            std::vector<wxWindow*> expected;
            if (withPathField) {
                expected = {PathField(), wxWindow::FindWindowById(CryptView::ID_BROWSE, view), field, check};
            } else {
                expected = {field, check};
            }
            std::vector<wxWindow*> seen;
            for (wxWindow* w : order)
                if (std::find(expected.begin(), expected.end(), w) != expected.end()) seen.push_back(w);
            EXPECT_EQ(seen, expected);
            // Only one password field and one caption exist.
            int fields = 0;
            for (wxWindow* child : field->GetParent()->GetChildren())
                if (child->GetId() == CryptView::ID_PASSPHRASE || child->GetId() == CryptView::ID_PASSPHRASE_LABEL)
                    ++fields;
            EXPECT_EQ(fields, 2);
        }
        // OK takes the text of the rebuilt field.
        Click(kOk);
        EXPECT_EQ(model->passphrase, "Typed-Secret 9");
        CloseView();
    }
}

// ---------------------------------------------------------------------------------------------
// Progress

TEST_F(CryptViewTest, ProgressOnlyRisesAndStaysInItsRange) {
    AddThreeKeys();
    MakeModel();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
    model->filePath = MakePlainFile("progress.txt");
    Open();
    Click(kOk);
    ASSERT_TRUE(Gauge()->IsShown());
    EXPECT_EQ(Gauge()->GetValue(), 0);
    EXPECT_EQ(Gauge()->GetRange(), 1000);

    struct Step {
        float fraction;
        int value;
    };
    const Step steps[] = {{0.5f, 500}, {0.3f, 500}, {0.0f, 500}, {-0.25f, 500}, {0.8f, 800},
                          {0.9995f, 999}, {1.5f, 999}, {1.0f, 1000}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.fraction);
        view->ReportProgress(s.fraction);
        PumpEvents(20);
        EXPECT_EQ(Gauge()->GetValue(), s.value);
    }

    // The events carry thousandths, the id 108 and the gauge.
    int seen = -1;
    wxObject* object = nullptr;
    int id = 0;
    view->Bind(wxEventTypeTag<wxCommandEvent>(EVT_CRYPT_PROGRESS), [&](wxCommandEvent& event) {
        seen = event.GetInt();
        object = event.GetEventObject();
        id = event.GetId();
        event.Skip();
    });
    view->ReportProgress(0.25f);
    PumpEvents(20);
    EXPECT_EQ(seen, 250);
    EXPECT_EQ(object, Gauge());
    EXPECT_EQ(id, CryptView::ID_GAUGE);

    // A second operation in the same window starts from zero.
    model->SetResult(static_cast<int>(ProcessingResult::WrongPassphrase), std::string());
    ASSERT_TRUE(PumpUntil([&] { return !view->IsProcessing(); }));
    EXPECT_FALSE(Gauge()->IsShown());
    view->UpdateView();
    Click(kOk);
    EXPECT_EQ(Gauge()->GetValue(), 0);
    view->ReportProgress(0.3f);
    PumpEvents(20);
    EXPECT_EQ(Gauge()->GetValue(), 300);
}

TEST_F(CryptViewTest, ProgressFromAWorkerThreadReachesTheGauge) {
    MakeModel();
    model->processingMode = static_cast<std::int32_t>(ProcessingMode::DecryptWithPassphrase);
    model->filePath = MakePlainFile("thread.txt");
    Open();
    Click(kOk);
    std::thread worker([this] {
        for (int i = 1; i <= 100; ++i) view->ReportProgress(static_cast<float>(i) / 100.0f);
    });
    worker.join();
    ASSERT_TRUE(PumpUntil([&] { return Gauge()->GetValue() == 1000; }));
}

// ---------------------------------------------------------------------------------------------
// Colours and images

// Whether the button shows the cog of the given appearance (pixel for pixel).
bool ShowsCog(wxBitmapButton* button, bool white) {
    std::unique_ptr<wxBitmap> cog = wxHelper::GetCogBitmap(white);
    if (!cog->IsOk()) return false;
    const wxBitmap shown = button->GetBitmapLabel();
    if (!shown.IsOk() || shown.GetSize() != cog->GetSize()) return false;
    const wxImage a = shown.ConvertToImage();
    const wxImage b = cog->ConvertToImage();
    const int bytes = a.GetWidth() * a.GetHeight() * 3;
    if (std::memcmp(a.GetData(), b.GetData(), bytes) != 0) return false;
    if (a.HasAlpha() != b.HasAlpha()) return false;
    return !a.HasAlpha() || std::memcmp(a.GetAlpha(), b.GetAlpha(), a.GetWidth() * a.GetHeight()) == 0;
}

TEST_F(CryptViewTest, TheCogAndTheSystemColoursFollowTheAppearance) {
    MakeModel();
    Open();
    const bool dark = wxSystemSettings::GetAppearance().IsDark();
    if (std::getenv("OB_EXPECT_DARK")) { EXPECT_TRUE(dark); }
    auto* cog = Find<wxBitmapButton>(CryptView::ID_SETTINGS);
    ASSERT_NE(cog, nullptr);
    EXPECT_TRUE(ShowsCog(cog, dark));

    // Another bitmap and other colours, then the desktop announces a colour change.
    cog->SetBitmap(*wxHelper::GetCogBitmap(!dark), wxLEFT);
    ASSERT_TRUE(ShowsCog(cog, !dark));
    view->SetBackgroundColour(*wxGREEN);
    wxSysColourChangedEvent changed;
    changed.SetEventObject(view);
    view->ProcessWindowEvent(changed);
    PumpEvents(30);
    EXPECT_TRUE(ShowsCog(cog, dark));
    EXPECT_EQ(view->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    EXPECT_EQ(cog->GetParent()->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    // The header keeps its colours in both appearances.
    wxWindow* header = HeaderLabel();
    EXPECT_EQ(header->GetForegroundColour(), *wxWHITE);
    EXPECT_EQ(header->GetParent()->GetBackgroundColour(), wxColour(200, 16, 46));
}

// The cog shows only an image: its accessible name and tooltip say what it is, in the selection
// window and in the password window of the viewing road alike.
TEST_F(CryptViewTest, TheCogIsNamedForScreenReadersAndByItsTooltip) {
    EXPECT_EQ(L("settings_button"), German() ? wxString::FromUTF8("Einstellungen") : wxString("Settings"));
    struct Case {
        const char* what;
        LaunchMode launch;
        ProcessingMode mode;
    } cases[] = {
        {"selection window", LaunchMode::NoFile, ProcessingMode::None},
        {"password window of the viewing road", LaunchMode::ViewFile, ProcessingMode::DecryptWithPassphrase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeModel();
        model->launchMode = static_cast<std::int32_t>(c.launch);
        model->processingMode = static_cast<std::int32_t>(c.mode);
        if (c.mode != ProcessingMode::None) model->filePath = MakePlainFile("viewed.txt");
        Open();
        auto* cog = Find<wxBitmapButton>(CryptView::ID_SETTINGS);
        ASSERT_NE(cog, nullptr);
        EXPECT_EQ(AccessibleName::GetName(cog), L("settings_button"));
        EXPECT_EQ(cog->GetToolTipText(), L("settings_button"));
        // A change of appearance gives the cog another image, not another name.
        wxSysColourChangedEvent changed;
        view->ProcessWindowEvent(changed);
        PumpEvents(30);
        EXPECT_EQ(AccessibleName::GetName(cog), L("settings_button"));
        CloseView();
    }
}

// Run once with the images next to the program and once without any: the window is built, drawn
// and recoloured either way.
TEST_F(CryptViewTest, MissingImagesLeaveAWorkingWindow) {
    const bool expectMissing = std::getenv("OB_EXPECT_NO_IMAGES") != nullptr;
    if (expectMissing) {
        ASSERT_FALSE(wxHelper::GetCogBitmap(false)->IsOk());
        ASSERT_FALSE(wxHelper::GetHeaderImage()->IsOk());
    }
    AddThreeKeys();
    MakeModel();
    Open();
    view->Refresh();
    view->Update();
    wxSysColourChangedEvent changed;
    view->ProcessWindowEvent(changed);
    PumpEvents(100);
    Click(CryptView::ID_ADD_KEY);
    EXPECT_EQ(recorder.subjects, std::vector<Subject>{Subject::ShowCreateKey});
}

// ---------------------------------------------------------------------------------------------
// Screenshots of the four modes, checked for the band colour, the title and content; kept for review
// when OB_SCREENSHOT_DIR is set.

TEST_F(CryptViewTest, ScreenshotsOfTheFourModes) {
    const std::pair<const char*, ProcessingMode> modes[] = {
        {"select", ProcessingMode::None},
        {"encrypt", ProcessingMode::Encrypt},
        {"decrypt-password", ProcessingMode::DecryptWithPassphrase},
        {"decrypt-key", ProcessingMode::DecryptWithKey},
    };
    for (const auto& [name, mode] : modes) {
        SCOPED_TRACE(name);
        config = MemoryConfig();
        // The encryption shot shows the hint of a key database without keys.
        if (mode != ProcessingMode::Encrypt) AddThreeKeys();
        MakeModel();
        model->launchMode = static_cast<std::int32_t>(LaunchMode::NoFile);
        model->processingMode = static_cast<std::int32_t>(mode);
        if (mode != ProcessingMode::None)
            model->filePath = MakePlainFile(mode == ProcessingMode::Encrypt ? "Quarterly report.pdf" : "Quarterly report.pdf.qelvox");
        model->keyGuid = kGuidB;
        Open();
        if (mode == ProcessingMode::DecryptWithPassphrase) PassphraseField()->ChangeValue("secret");

        const wxImage shot = Screenshot(view, "cryptview-" + std::string(name));
        // Title: no window manager draws one under Xvfb, so the frame's own is checked.
        EXPECT_EQ(view->GetTitle(), wxHelper::FromUtf8(model->GetProgramName()));
        ExpectBandTitleAndContent(shot, view, HeaderLabel());
        CloseView();
        model.reset();
    }
}

}  // namespace
}  // namespace vexmor::obpyx::test
