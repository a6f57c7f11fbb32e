// The create-key, key-list and rename-key dialogs, built over a real Model on an in-memory key
// database and driven inside the real event loop. A recording observer on each dialog stands where
// the Controller would be; results arrive through the Model as in the program.
#include "AccessibleName.h"
#include "CreateKeyView.h"
#include "KeyListView.h"
#include "Localizer.h"
#include "MemoryConfig.h"
#include "Model.h"
#include "RenameKeyView.h"
#include "ob_kek_derive.h"
#include "key_dialogs_test_support.h"
#include "screenshot_support.h"
#include "ui_test_support.h"
#include "wxHelper.h"

#include <dlfcn.h>
#include <glib-object.h>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexmor::obpyx {
namespace {

using test::BandTitle;
using test::ById;
using test::Click;
using test::DestroyNow;
using test::ExpectBandTitleAndContent;
using test::ExpectTitleWholeAndClearOfTheMark;
using test::ExpectMessage;
using test::ExpectWholeLabels;
using test::Labels;
using test::MemoryConfig;
using test::PumpEvents;
using test::PumpUntil;
using test::Screenshot;
using test::SubjectRecorder;
using test::Text;
using test::Utc;

// Shared fixture: each test gets its own in-memory config and a Model loaded from it, plus one
// recorder for the dialog's observer list. Members are destroyed in reverse order, so the Model,
// which was given the config's address, goes before the config.
class DialogTest : public testing::Test {
protected:
    void SetUp() override {
        // The Model gets the config by address and nullptr as its second argument; keys are loaded
        // at once so every dialog opens over a filled key list.
        model = std::make_unique<Model>(&config, nullptr);
        model->LoadKeys();
    }
    // Runs after the derived fixture has destroyed its dialog, giving events still queued for it a
    // turn while the Model and recorder still exist.
    void TearDown() override { PumpEvents(20); }

    MemoryConfig config;
    std::unique_ptr<Model> model;
    SubjectRecorder recorder;
};

// ---------------------------------------------------------------------------------------------
// Create-key dialog

class CreateKeyViewTest : public DialogTest {
protected:
    // The base SetUp must run first so the Model exists when the dialog is built over it; the
    // observer is added before Show so no notification is missed.
    void SetUp() override {
        DialogTest::SetUp();
        view = new CreateKeyView(nullptr, model.get());
        view->AddObserver(&recorder);
        view->Show();
        // Lets showing, layout and initial focus settle before a test checks them.
        PumpEvents(20);
    }
    void TearDown() override {
        DestroyNow(view);
        DialogTest::TearDown();
    }
    // The accessors look controls up by the ids 0 to 3 and the standard OK and Cancel ids on each
    // call, so they stay correct after a control is rebuilt.
    wxTextCtrl* Name() { return ById<wxTextCtrl>(view, 0); }
    wxTextCtrl* Password() { return ById<wxTextCtrl>(view, 1); }
    wxCheckBox* Show() { return ById<wxCheckBox>(view, 2); }
    wxGauge* Gauge() { return ById<wxGauge>(view, 3); }
    wxButton* CreateButton() { return ById<wxButton>(view, wxID_OK); }
    wxButton* CancelButton() { return ById<wxButton>(view, wxID_CANCEL); }
    // The gauge is left out: it is hidden while editing, and its enabled state is not among what
    // the tests check.
    std::vector<wxWindow*> Controls() {
        return {Name(), Password(), Show(), CreateButton(), CancelButton()};
    }

    CreateKeyView* view = nullptr;
};

TEST_F(CreateKeyViewTest, OpensEditingWithTheTextsOfTheLanguage) {
    EXPECT_EQ(view->GetTitle(), wxString::FromUTF8("vexmor Ombrelune Pyx"));
    // With both texts empty the button starts disabled, as in the first row of the table in the
    // next test.
    EXPECT_FALSE(CreateButton()->IsEnabled());
    EXPECT_EQ(view->GetDefaultItem(), CreateButton());
    EXPECT_FALSE(Gauge()->IsShown());
    EXPECT_TRUE(Password()->HasFlag(wxTE_PASSWORD));
    EXPECT_EQ(wxWindow::FindFocus(), Name());

    EXPECT_EQ(CreateButton()->GetLabel(), Text("C&reate", "&Erzeugen"));
    EXPECT_EQ(CancelButton()->GetLabel(), Text("&Cancel", "A&bbrechen"));
    EXPECT_EQ(Show()->GetLabel(), Text("&Show password", "Passwort an&zeigen"));
    const std::vector<wxString> labels = Labels(view);
    EXPECT_NE(std::find(labels.begin(), labels.end(), Text("&Key name:", "&Schlüsselname:")), labels.end());
    EXPECT_NE(std::find(labels.begin(), labels.end(), Text("&Password:", "&Passwort:")), labels.end());
    EXPECT_NE(std::find(labels.begin(), labels.end(),
                        Text("Create password-based key", "Passwort-basierten Schlüssel erzeugen")),
              labels.end());
    // Every label must show whole, not cut.
    ExpectWholeLabels(view);
}

TEST_F(CreateKeyViewTest, CreateIsEnabledOnlyWhileBothTextsAreFilled) {
    struct Case {
        const char* name;
        const char* password;
        bool enabled;
    };
    // The sequence goes back and forth so the button is seen turning off again after it was on,
    // not just from off to on once; SetValue alone must update it, with no event pumping.
    const Case cases[] = {
        {"", "", false},      {"work", "", false},       {"", "Secr3t!pw", false},
        {"work", "Secr3t!pw", true}, {"", "Secr3t!pw", false}, {"work", "Secr3t!pw", true},
        {"work", "", false},
    };
    for (const Case& c : cases) {
        Name()->SetValue(wxString::FromUTF8(c.name));
        Password()->SetValue(wxString::FromUTF8(c.password));
        EXPECT_EQ(CreateButton()->IsEnabled(), c.enabled) << "name '" << c.name << "', password '" << c.password << "'";
    }
    // Typing alone notifies no observer.
    EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(CreateKeyViewTest, NameIsCappedInUtf16UnitsAsTheCoreCountsThem) {
    // The cases below assume a cap of 98 units; asserting it first stops them with a clear message
    // if the cap moves.
    ASSERT_EQ(CreateKeyView::MaxNameUnits(), 98);
    const wxString key(wxUniChar(0x1F511));  // outside the Basic Multilingual Plane: two units

    struct Case {
        wxString start;
        wxString append;
        size_t expectedLength;  // in characters
    };
    // Each case starts from a cleared text, writes at the end and compares the length in
    // characters. For example 48 key symbols are 96 units, and "a" makes 97 units and 49
    // characters, which fits; 49 symbols are 98 units, so one more symbol (100) or an "a" (99) is
    // refused and the length stays 49.
    const Case cases[] = {
        {wxString(98, 'a'), "b", 98},                    // 98 units: full
        {wxString(97, 'a'), "b", 98},                    // the 98th unit still fits
        {[&] { wxString s; for (int i = 0; i < 49; ++i) s += key; return s; }(), key, 49},  // 98 units
        {[&] { wxString s; for (int i = 0; i < 49; ++i) s += key; return s; }(), "a", 49},  // 99 units
        {[&] { wxString s; for (int i = 0; i < 48; ++i) s += key; return s; }(), "a", 49},  // 97 units
        {wxString(97, 'a'), key, 97},                    // 99 units
    };
    for (const Case& c : cases) {
        // Clearing first keeps each case from starting on the previous case's text.
        Name()->SetValue(wxEmptyString);
        Name()->SetValue(c.start);
        Name()->SetInsertionPointEnd();
        Name()->WriteText(c.append);
        EXPECT_EQ(Name()->GetValue().length(), c.expectedLength)
            << "start " << c.start.length() << " characters, append " << c.append.utf8_string();
    }

    // A text of fewer characters than the cap but more units is refused as a whole.
    Name()->SetValue("kept");
    // 50 symbols are only 50 characters, well under 98, but 100 units; SetValue is refused as a
    // whole, so "kept" stays rather than a cut prefix.
    wxString tooLong;
    for (int i = 0; i < 50; ++i) tooLong += key;
    Name()->SetValue(tooLong);
    EXPECT_EQ(Name()->GetValue(), "kept");

    // A name at the cap gives a derived name the core accepts.
    wxString atCap;
    // 49 symbols are exactly 98 units, the largest name the dialog lets through.
    for (int i = 0; i < 49; ++i) atCap += key;
    Name()->SetValue(atCap);
    Password()->SetValue("Secr3t!pw");
    // Clicking Create stores the name in the Model; the core's derivation from that stored name
    // must then succeed (0) and give the size the test expects, and the buffer it filled is
    // released with std::free.
    Click(CreateButton());
    ob_buffer derived = {nullptr, 0};
    EXPECT_EQ(ob_kek_make_derived_name(model->newKeyName.c_str(), &derived), 0);
    EXPECT_EQ(derived.size, 2u * 127u);
    std::free(derived.data);
}

TEST_F(CreateKeyViewTest, EverythingIsDisabledExactlyFromCreateUntilTheResult) {
    Name()->SetValue(wxString::FromUTF8("Büro"));
    Password()->SetValue(wxString::FromUTF8("Secr3t!pw"));
    // Every control is enabled before Create, so the disabled state seen after the click comes
    // from the click.
    for (wxWindow* control : Controls()) EXPECT_TRUE(control->IsEnabled()) << control->GetName();

    // One click copies both texts into the Model and sends CreateKey once.
    Click(CreateButton());
    EXPECT_EQ(model->newKeyName, "Büro");
    EXPECT_EQ(model->newKeyPassphrase, "Secr3t!pw");
    EXPECT_EQ(recorder.seen, std::vector<Subject>{Subject::CreateKey});
    for (wxWindow* control : Controls()) EXPECT_FALSE(control->IsEnabled()) << control->GetName();
    EXPECT_TRUE(Gauge()->IsShown());
    // The close box and Escape do nothing while the key is made: the close request is refused.
    EXPECT_FALSE(view->Close());
    EXPECT_TRUE(view->IsShown());
    EXPECT_EQ(recorder.seen, std::vector<Subject>{Subject::CreateKey});

    // The result is queued: nothing changes until the event loop delivers it.
    model->SetResult(static_cast<int>(ProcessingResult::WeakPassphrase));
    // Right after SetResult the controls are still disabled; only PumpEvents delivers the result.
    // Both texts are kept afterwards, so a weak password can be changed without typing the name
    // again.
    for (wxWindow* control : Controls()) EXPECT_FALSE(control->IsEnabled()) << control->GetName();
    PumpEvents(50);
    for (wxWindow* control : Controls()) EXPECT_TRUE(control->IsEnabled()) << control->GetName();
    EXPECT_FALSE(Gauge()->IsShown());
    EXPECT_EQ(Name()->GetValue(), wxString::FromUTF8("Büro"));
    EXPECT_EQ(Password()->GetValue(), "Secr3t!pw");

    // Editing again: the close box acts as Cancel.
    view->Close();
    // Once the dialog is editing again, Close is no longer refused and sends CloseCreateKey just
    // as Cancel does.
    EXPECT_EQ(recorder.seen, (std::vector<Subject>{Subject::CreateKey, Subject::CloseCreateKey}));
}

TEST_F(CreateKeyViewTest, ACloseRequestWhileWaitingDoesNotEndTheModalLoop) {
    Name()->SetValue("work");
    Password()->SetValue("Secr3t!pw");
    // Hidden so that ShowModal can show it; the test body then runs by CallAfter inside the modal
    // loop.
    view->Hide();
    bool stillModal = false;
    // The recorder ends the loop only on CloseCreateKey, so if the close request made while
    // waiting ended it, stillModal would be false.
    recorder.onNotify = [&](Subject subject) {
        if (subject == Subject::CloseCreateKey) view->EndModal(0);
    };
    view->CallAfter([&] {
        Click(CreateButton());
        view->Close();  // the window manager's close request
        PumpEvents(50);
        stillModal = view->IsModal() && view->IsShown();
        model->SetResult(static_cast<int>(ProcessingResult::KeyNameExists));
        // Waits up to 2000 for the KeyNameExists result to re-enable Cancel; clicking it then
        // sends the single close that ends the loop with 0.
        PumpUntil([&] { return CancelButton()->IsEnabled(); }, 2000);
        Click(CancelButton());
    });
    EXPECT_EQ(view->ShowModal(), 0);
    EXPECT_TRUE(stillModal);
    // Only one close subject: the refused close request during waiting sent none.
    EXPECT_EQ(recorder.seen, (std::vector<Subject>{Subject::CreateKey, Subject::CloseCreateKey}));
}

TEST_F(CreateKeyViewTest, ShowPasswordRebuildsThePasswordTextKeepingTextAndTabOrder) {
    Name()->SetValue("work");
    Password()->SetValue(wxString::FromUTF8("Secr3t!pä"));
    // Toggling on, off and on again checks the rebuild in both directions and more than once.
    for (bool show : {true, false, true}) {
        Show()->SetValue(show);
        // wxCheckBox::SetValue sends no event, so the toggle event is built and dispatched by hand
        // as a user's click would deliver it.
        wxCommandEvent toggled(wxEVT_CHECKBOX, 2);
        toggled.SetEventObject(Show());
        toggled.SetInt(show ? 1 : 0);
        Show()->ProcessWindowEvent(toggled);

        // Password() is fetched anew each round because the rebuilt control replaces the old one;
        // a pointer kept from before would be stale.
        wxTextCtrl* password = Password();
        ASSERT_NE(password, nullptr);
        EXPECT_EQ(password->HasFlag(wxTE_PASSWORD), !show);
        EXPECT_EQ(password->GetValue(), wxString::FromUTF8("Secr3t!pä"));
        // The parent's child order is the tab order, so Name, then the password text, then Show
        // must keep their places after the rebuild.
        const wxWindowList& children = password->GetParent()->GetChildren();
        const auto at = [&](wxWindow* w) { return std::find(children.begin(), children.end(), w); };
        EXPECT_EQ(std::distance(children.begin(), at(Name())) < std::distance(children.begin(), at(password)), true);
        EXPECT_EQ(std::distance(children.begin(), at(password)) < std::distance(children.begin(), at(Show())), true);
        // Exactly one password label must remain: the rebuild must not add a second one.
        int passwordLabels = 0;
        for (wxWindow* child : children)
            if (auto* label = dynamic_cast<wxStaticText*>(child))
                passwordLabels += label->GetLabel() == Text("&Password:", "&Passwort:");
        EXPECT_EQ(passwordLabels, 1);
        // The new control still drives the create button.
        password->SetValue("");
        EXPECT_FALSE(CreateButton()->IsEnabled());
        password->SetValue(wxString::FromUTF8("Secr3t!pä"));
        EXPECT_TRUE(CreateButton()->IsEnabled());
    }
}

TEST_F(CreateKeyViewTest, CancelSendsCloseAndStoresNothing) {
    model->newKeyName = "before";
    Name()->SetValue("other");
    Click(CancelButton());
    EXPECT_EQ(recorder.seen, std::vector<Subject>{Subject::CloseCreateKey});
    // Cancel leaves the name stored in the Model as it was: only Create copies the texts.
    EXPECT_EQ(model->newKeyName, "before");
}

// Takes a screenshot named after the dialog and passes it to the shared band and title checks, as
// done for each dialog.
TEST_F(CreateKeyViewTest, Screenshot) {
    Name()->SetValue(wxString::FromUTF8("Büro"));
    Password()->SetValue("Secr3t!pw");
    ExpectBandTitleAndContent(Screenshot(view, "create-key"), view, BandTitle(view));
    ExpectTitleWholeAndClearOfTheMark(BandTitle(view));
}

// ---------------------------------------------------------------------------------------------
// Key list dialog

class KeyListViewTest : public DialogTest {
protected:
    // Three keys are stored out of name order and with GUIDs differing in case, so the initial
    // name sort and the byte-wise GUID sort can be told apart. RefreshKeys and a pump bring them
    // into the Model before the dialog opens.
    void SetUp() override {
        DialogTest::SetUp();
        config.Put("{B0000000-0000-0000-0000-000000000002}", "Derived_beta@2024-03-15T13:05:09Z",
                   Utc(2024, 3, 15, 13, 5, 9));
        config.Put("{a0000000-0000-0000-0000-000000000003}", "Derived_Alpha@2023-01-02T03:04:05Z",
                   Utc(2023, 1, 2, 3, 4, 5));
        config.Put("{A0000000-0000-0000-0000-000000000001}", "Derived_gamma@2025-06-30T22:30:00Z",
                   Utc(2025, 6, 30, 22, 30, 0));
        model->RefreshKeys();
        PumpEvents(10);
        // Tests that need other keys destroy this first dialog and call Open again after
        // refreshing.
        Open();
    }
    void TearDown() override {
        if (view) DestroyNow(view);
        DialogTest::TearDown();
    }
    void Open() {
        view = new KeyListView(nullptr, model.get());
        view->AddObserver(&recorder);
        view->Show();
        PumpEvents(50);
        // The list control is found by its window name inside the dialog.
        list = dynamic_cast<wxListCtrl*>(wxWindow::FindWindowByName("listCtrl", view));
        ASSERT_NE(list, nullptr);
    }
    std::vector<std::string> Column(int column) { return test::Column(list, column); }
    // Sends a column click event straight to the list, as a click on that header would, with no
    // real mouse.
    void ClickHeader(int column) {
        wxListEvent event(wxEVT_LIST_COL_CLICK, list->GetId());
        event.SetEventObject(list);
        event.m_col = column;
        list->ProcessWindowEvent(event);
    }
    // Opens the row's context menu and picks the item by index; beforeChoosing, when given, runs
    // while the menu is still open.
    void ChooseFromMenu(long row, int item, std::function<void()> beforeChoosing = {}) {
        test::ChooseFromMenu(view, list, row, item, std::move(beforeChoosing));
    }

    KeyListView* view = nullptr;
    wxListCtrl* list = nullptr;
};

TEST_F(KeyListViewTest, FourColumnsWithTheirHeaders) {
    ASSERT_EQ(list->GetColumnCount(), 4);
    const wxString headers[] = {Text("Key name", "Schlüssename"), "GUID",
                                Text("Imported/Renamed", "Importiert/Umbenannt"),
                                Text("Internal name", "Interner Name")};
    for (int column = 0; column < 4; ++column) {
        wxListItem item;
        item.SetMask(wxLIST_MASK_TEXT);
        ASSERT_TRUE(list->GetColumn(column, item));
        EXPECT_EQ(item.GetText(), headers[column]);
    }
    EXPECT_EQ(ById<wxButton>(view, wxID_OK)->GetLabel(), Text("C&reate…", "&Erzeugen…"));
    EXPECT_EQ(ById<wxButton>(view, wxID_CANCEL)->GetLabel(), Text("&Close", "Schl&ießen"));
    EXPECT_EQ(view->GetTitle(), "vexmor Ombrelune Pyx");

    // Display name, GUID as stored, date, stored name.
    EXPECT_EQ(Column(0), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // The GUID column shows each GUID as stored, case unchanged, in the name order Alpha, beta,
    // gamma.
    EXPECT_EQ(Column(1), (std::vector<std::string>{"{a0000000-0000-0000-0000-000000000003}",
                                                   "{B0000000-0000-0000-0000-000000000002}",
                                                   "{A0000000-0000-0000-0000-000000000001}"}));
    EXPECT_EQ(Column(3), (std::vector<std::string>{"Derived_Alpha@2023-01-02T03:04:05Z",
                                                   "Derived_beta@2024-03-15T13:05:09Z",
                                                   "Derived_gamma@2025-06-30T22:30:00Z"}));
    // The dialog opens sorted by name, ascending.
    EXPECT_EQ(list->GetSortIndicator(), 0);
    EXPECT_TRUE(list->IsAscendingSortIndicator());
}

TEST_F(KeyListViewTest, DateIsTheStoredUtcTimeShownInLocalTimeInTheCLocaleFormat) {
    // The test runs with TZ set to UTC+1 without daylight saving.
    ASSERT_STREQ(std::getenv("TZ"), "<+01>-1");
    // Each stored UTC time shows one hour later in month/day/year order, e.g. 2023-01-02 03:04:05
    // UTC becomes 01/02/23 04:04:05.
    EXPECT_EQ(Column(2), (std::vector<std::string>{"01/02/23 04:04:05", "03/15/24 14:05:09",
                                                   "06/30/25 23:30:00"}));
    // One second before the new year, the hour added carries over into the next day and year:
    // 12/31/24 23:59:59 UTC becomes 01/01/25 00:59:59.
    EXPECT_EQ(KeyListView::FormatDate(Utc(2024, 12, 31, 23, 59, 59)), "01/01/25 00:59:59");
}

TEST_F(KeyListViewTest, HeaderClicksSortAndTheOrderSurvivesARefill) {
    struct Step {
        int clicked;
        int indicator;
        bool ascending;
        int column;
        std::vector<std::string> texts;
    };
    // A click on the sorted column flips its direction; a click on another column starts it
    // ascending. In the last step, after column 3, column 1 ascending lists {A…1}, {B…2}, {a…3},
    // whose names are gamma, beta, Alpha. Sorting by date (column 2) gives the name order here
    // because the dates rise with the names.
    const Step steps[] = {
        {0, 0, false, 0, {"gamma", "beta", "Alpha"}},
        {0, 0, true, 0, {"Alpha", "beta", "gamma"}},
        // GUIDs compare byte by byte: upper-case A before B before lower-case a.
        {1, 1, true, 1, {"{A0000000-0000-0000-0000-000000000001}", "{B0000000-0000-0000-0000-000000000002}",
                         "{a0000000-0000-0000-0000-000000000003}"}},
        {1, 1, false, 1, {"{a0000000-0000-0000-0000-000000000003}", "{B0000000-0000-0000-0000-000000000002}",
                          "{A0000000-0000-0000-0000-000000000001}"}},
        {2, 2, true, 0, {"Alpha", "beta", "gamma"}},
        {2, 2, false, 0, {"gamma", "beta", "Alpha"}},
        {3, 3, true, 3, {"Derived_Alpha@2023-01-02T03:04:05Z", "Derived_beta@2024-03-15T13:05:09Z",
                         "Derived_gamma@2025-06-30T22:30:00Z"}},
        {1, 1, true, 0, {"gamma", "beta", "Alpha"}},
    };
    for (const Step& step : steps) {
        ClickHeader(step.clicked);
        EXPECT_EQ(list->GetSortIndicator(), step.indicator) << "after a click on " << step.clicked;
        EXPECT_EQ(list->IsAscendingSortIndicator(), step.ascending) << "after a click on " << step.clicked;
        EXPECT_EQ(Column(step.column), step.texts) << "after a click on " << step.clicked;
    }

    // A key appears: the list is refilled by KeyListChanged and keeps GUID ascending.
    config.Put("{90000000-0000-0000-0000-000000000004}", "Derived_delta@2024-01-01T00:00:00Z",
               Utc(2024, 1, 1, 0, 0, 0));
    // The byte '9' is below 'A', so the new GUID sorts first under GUID ascending and puts delta
    // at the top; the refill kept the last sort column and direction.
    model->RefreshKeys();
    PumpUntil([&] { return list->GetItemCount() == 4; });
    EXPECT_EQ(list->GetSortIndicator(), 1);
    EXPECT_TRUE(list->IsAscendingSortIndicator());
    EXPECT_EQ(Column(0), (std::vector<std::string>{"delta", "gamma", "beta", "Alpha"}));
    // Neither sorting nor refilling notifies an observer.
    EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(KeyListViewTest, NamesIgnoreCaseOnlyForAsciiLettersAndCompareAsBytes) {
    // The dialog is destroyed and reopened so the new keys are in its very first fill.
    DestroyNow(view);
    view = nullptr;
    config.Put("{C0000000-0000-0000-0000-000000000005}", "Derived_Zebra@2024-01-01T00:00:00Z");
    config.Put("{C0000000-0000-0000-0000-000000000006}", "Derived_Äpfel@2024-01-01T00:00:00Z");
    config.Put("{C0000000-0000-0000-0000-000000000007}", "Derived_äffchen@2024-01-01T00:00:00Z");
    config.Put("{C0000000-0000-0000-0000-000000000008}", "Derived_alph@2024-01-01T00:00:00Z");
    model->RefreshKeys();
    PumpEvents(20);
    // With case ignored for ASCII, "alph" comes before "Alpha" as its prefix, and "Zebra" comes
    // after "gamma" because z follows g.
    Open();
    // Bytes of "Ä" (C3 84) and "ä" (C3 A4) sort after every ASCII letter and keep their case.
    EXPECT_EQ(Column(0), (std::vector<std::string>{"alph", "Alpha", "beta", "gamma", "Zebra",
                                                   "Äpfel", "äffchen"}));
    // Sorting by internal name gives the same order, since every internal name here is "Derived_"
    // followed by the display name.
    ClickHeader(3);
    EXPECT_EQ(Column(0), (std::vector<std::string>{"alph", "Alpha", "beta", "gamma", "Zebra",
                                                   "Äpfel", "äffchen"}));
}

// Names and GUIDs taken from the headers of files made by others may hold control characters;
// the list shows them escaped.
TEST_F(KeyListViewTest, ControlCharactersInNamesAndGuidsAreShownEscaped) {
    DestroyNow(view);
    view = nullptr;
    // The name has a tab after "a"; its byte 0x09 sorts below 'l', so this key lands in row 0
    // ahead of Alpha.
    config.Put("{D\x1B[2J}", "Derived_a\tb\x1B[31mred@2024-01-01T00:00:00Z");
    model->RefreshKeys();
    PumpEvents(20);
    Open();
    // Each control byte shows as \x and two upper-case hex digits, in the name, GUID and internal
    // name columns alike; the printable text around it is kept.
    EXPECT_EQ(Column(0), (std::vector<std::string>{"a\\x09b\\x1B[31mred", "Alpha", "beta", "gamma"}));
    EXPECT_EQ(Column(1)[0], "{D\\x1B[2J}");
    EXPECT_EQ(Column(3)[0], "Derived_a\\x09b\\x1B[31mred@2024-01-01T00:00:00Z");
}

// A right-to-left override would show "a<U+202E>gnp.exe" as "aexe.png"; zero-width characters
// and separators hide what a name holds: the list shows each of them escaped.
TEST_F(KeyListViewTest, FormatCharactersInNamesAndGuidsAreShownEscaped) {
    DestroyNow(view);
    view = nullptr;
    // The GUID and name hold UTF-8 encoded format characters.
    config.Put("{F\xE2\x81\xA6}", "Derived_a\xE2\x80\xAEgnp.exe\xE2\x80\x8B\xE2\x80\xA8@2024-01-01T00:00:00Z");
    model->RefreshKeys();
    PumpEvents(20);
    Open();
    const std::vector<std::string> names = Column(0);
    const auto row = std::find(names.begin(), names.end(), "a\\u202Egnp.exe\\u200B\\u2028");
    ASSERT_NE(row, names.end());
    const std::size_t index = static_cast<std::size_t>(row - names.begin());
    EXPECT_EQ(Column(1)[index], "{F\\u2066}");
    EXPECT_EQ(Column(3)[index], "Derived_a\\u202Egnp.exe\\u200B\\u2028@2024-01-01T00:00:00Z");
}

TEST_F(KeyListViewTest, AnEmptyListSortsByNameAndCompareIgnoresOtherColumns) {
    DestroyNow(view);
    view = nullptr;
    // A fresh Model over an empty config replaces the fixture's; the old dialog was destroyed
    // first because it was built over the old Model.
    MemoryConfig empty;
    model = std::make_unique<Model>(&empty, nullptr);
    model->LoadKeys();
    Open();
    // Even with no rows, the sort indicator shows name ascending.
    EXPECT_EQ(list->GetItemCount(), 0);
    EXPECT_EQ(list->GetSortIndicator(), 0);
    EXPECT_TRUE(list->IsAscendingSortIndicator());

    // CompareItems is called directly, with the item and sort data cast to wxIntPtr as
    // wxListCtrl::SortItems passes them.
    KeyItem a("{1}", "Derived_a@x", {});
    KeyItem b("{2}", "Derived_b@x", {});
    // Column 4 is past the last column and compares equal (0), though the names differ.
    KeyListSortData data{4, true};
    EXPECT_EQ(KeyListView::CompareItems(reinterpret_cast<wxIntPtr>(&a), reinterpret_cast<wxIntPtr>(&b),
                                        reinterpret_cast<wxIntPtr>(&data)), 0);
    // By name ascending "a" comes before "b", giving -1; descending flips it to 1.
    data = {0, true};
    EXPECT_EQ(KeyListView::CompareItems(reinterpret_cast<wxIntPtr>(&a), reinterpret_cast<wxIntPtr>(&b),
                                        reinterpret_cast<wxIntPtr>(&data)), -1);
    data = {0, false};
    EXPECT_EQ(KeyListView::CompareItems(reinterpret_cast<wxIntPtr>(&a), reinterpret_cast<wxIntPtr>(&b),
                                        reinterpret_cast<wxIntPtr>(&data)), 1);
}

TEST_F(KeyListViewTest, CreateAndCloseButtonsSendTheirSubjects) {
    // Each button sends its one subject, in click order.
    Click(ById<wxButton>(view, wxID_OK));
    Click(ById<wxButton>(view, wxID_CANCEL));
    EXPECT_EQ(recorder.seen, (std::vector<Subject>{Subject::ShowCreateKey, Subject::CloseKeyList}));
}

TEST_F(KeyListViewTest, RenameFromTheMenuNamesTheRowsKey) {
    // Menu item 0 is rename: for row 1 (beta) the Model receives the row's GUID and display name,
    // and ShowRenameKey goes out.
    ChooseFromMenu(1, 0);
    EXPECT_EQ(recorder.seen, std::vector<Subject>{Subject::ShowRenameKey});
    EXPECT_EQ(model->renameKeyGuid, "{B0000000-0000-0000-0000-000000000002}");
    EXPECT_EQ(model->renameKeyName, "beta");

    // A second menu works the same and leaves no handler behind on the dialog: a menu command
    // reaching the dialog itself afterwards does nothing.
    ChooseFromMenu(0, 0);
    EXPECT_EQ(recorder.seen, (std::vector<Subject>{Subject::ShowRenameKey, Subject::ShowRenameKey}));
    EXPECT_EQ(model->renameKeyName, "Alpha");
    // Ids 1 and 2 reach the dialog as menu commands that no menu sent; nothing may be recorded, so
    // no handler bound for an earlier menu may still be live.
    for (int id : {1, 2}) {
        wxCommandEvent stray(wxEVT_MENU, id);
        stray.SetEventObject(view);
        view->ProcessWindowEvent(stray);
    }
    EXPECT_EQ(recorder.seen.size(), 2u);
}

// The question names the key by its display name and says what deleting it costs; No is the
// default answer, so Enter keeps the key.
TEST_F(KeyListViewTest, DeleteAsksByDisplayNameWithNoAsDefaultAndSendsOnlyOnYes) {
    const wxString consequence =
        Text("\n\nFiles encrypted in the client format with this key cannot be decrypted any more.",
             "\n\nIm Client-Format mit diesem Schlüssel verschlüsselte Dateien können dann nicht mehr "
             "entschlüsselt werden.");
    // A marker value shows whether answering No touched the selected key.
    model->selectedKeyGuid = "unchanged";
    wxString shown;
    long style = 0;
    // Menu item 1 is delete; wxTEST_DIALOG answers the message box with No while the helper
    // captures its text and style.
    wxTEST_DIALOG(ChooseFromMenu(2, 1), ExpectMessage(wxID_NO, &shown, {}, &style));
    EXPECT_EQ(shown, Text("Do you really want to delete key \"gamma\"?",
                          "Soll der Schlüssel \"gamma\" wirklich gelöscht werden?") + consequence);
    // Masking compares only these three style bits, so other flags may be set as well.
    EXPECT_EQ(style & (wxYES_NO | wxNO_DEFAULT | wxICON_WARNING), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
    EXPECT_TRUE(recorder.seen.empty());
    // No sends nothing and leaves selectedKeyGuid alone; Yes below sets it to the row's GUID and
    // sends DeleteKey.
    EXPECT_EQ(model->selectedKeyGuid, "unchanged");

    wxTEST_DIALOG(ChooseFromMenu(1, 1), ExpectMessage(wxID_YES, &shown));
    EXPECT_EQ(shown, Text("Do you really want to delete key \"beta\"?",
                          "Soll der Schlüssel \"beta\" wirklich gelöscht werden?") + consequence);
    EXPECT_EQ(recorder.seen, std::vector<Subject>{Subject::DeleteKey});
    EXPECT_EQ(model->selectedKeyGuid, "{B0000000-0000-0000-0000-000000000002}");
}

// Two keys of one name (two password files stored as keys): the question tells which one is
// meant by its GUID and date, as its row shows them.
TEST_F(KeyListViewTest, DeleteToldApartByGuidAndDateWhenAnotherKeySharesTheName) {
    // A second "beta" dated one day later; sorted by name, the two betas take rows 1 and 2.
    config.Put("{C0000000-0000-0000-0000-000000000004}", "Derived_beta@2024-03-16T08:00:00Z",
               Utc(2024, 3, 16, 8, 0, 0));
    model->RefreshKeys();
    ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == 4; }));
    ASSERT_EQ(Column(0), (std::vector<std::string>{"Alpha", "beta", "beta", "gamma"}));
    for (long row : {1L, 2L}) {
        wxString shown;
        wxTEST_DIALOG(ChooseFromMenu(row, 1), ExpectMessage(wxID_NO, &shown));
        // The expected identity is built from the row's own GUID and date columns, with a blank
        // line before and after, so the question matches what that row shows.
        const wxString identity = Text("\n\nGUID: ", "\n\nGUID: ") + wxString::FromUTF8(Column(1)[row]) +
                                  Text("\nImported/Renamed: ", "\nImportiert/Umbenannt: ") +
                                  wxString::FromUTF8(Column(2)[row]) + "\n\n";
        EXPECT_NE(shown.Find(identity), wxNOT_FOUND) << shown;
        EXPECT_TRUE(shown.StartsWith(Text("Do you really want to delete key \"beta\"?",
                                          "Soll der Schlüssel \"beta\" wirklich gelöscht werden?"))) << shown;
    }
    // A name of its own needs no more.
    wxString shown;
    // "gamma" is the only key of its name, so its question carries no GUID line.
    wxTEST_DIALOG(ChooseFromMenu(3, 1), ExpectMessage(wxID_NO, &shown));
    EXPECT_EQ(shown.Find("GUID"), wxNOT_FOUND) << shown;
    // Every question was answered No, so nothing was sent.
    EXPECT_TRUE(recorder.seen.empty());
}

// Every column shows whole at the dialog's first size: the list is as wide as its columns.
TEST_F(KeyListViewTest, TheDialogOpensWideEnoughForEveryColumn) {
    int columns = 0;
    for (int column = 0; column < list->GetColumnCount(); ++column) columns += list->GetColumnWidth(column);
    // The list's client width must cover the sum of all column widths, so no column is cut off;
    // the dialog itself is at least 600 wide.
    EXPECT_GE(list->GetClientSize().GetWidth(), columns);
    EXPECT_GE(view->GetClientSize().GetWidth(), 600);
}

// Every column is as wide as its widest text (a GUID at a large font included): the header's and
// every row's, also once a key with longer texts came into the open list.
TEST_F(KeyListViewTest, EveryColumnHoldsItsWidestText) {
    const auto expectWhole = [&] {
        for (int column = 0; column < list->GetColumnCount(); ++column) {
            wxListItem header;
            header.SetMask(wxLIST_MASK_TEXT);
            ASSERT_TRUE(list->GetColumn(column, header));
            SCOPED_TRACE(header.GetText().utf8_string());
            // Widths are measured in the list's own font, starting from the header text and
            // raising to the widest row text.
            int widest = list->GetTextExtent(header.GetText()).GetWidth();
            for (long row = 0; row < list->GetItemCount(); ++row)
                widest = std::max(widest, list->GetTextExtent(list->GetItemText(row, column)).GetWidth());
            EXPECT_GE(list->GetColumnWidth(column), widest) << "the column cuts its text";
        }
    };
    expectWhole();
    // A long name added while the dialog is open checks that the widths are worked out again on
    // refill, not only at opening.
    config.Put("{C0000000-0000-0000-0000-00000000000C}",
               "Derived_Quarterly reports of the finance department@2025-07-01T08:00:00Z", Utc(2025, 7, 1, 8, 0, 0));
    model->RefreshKeys();
    ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == 4; }));
    SCOPED_TRACE("after a key came in");
    expectWhole();
}

TEST_F(KeyListViewTest, DeleteActsOnTheConfirmedKeyWhenTheListIsRefilledMeanwhile) {
    wxString shown;
    // While the box is open, another key appears and the list is refilled: the row that held
    // "beta" now holds a different key.
    const auto refill = [&] {
        // "Aardvark" sorts before "Alpha", so after this refill row 1 holds Alpha instead of beta.
        config.Put("{00000000-0000-0000-0000-000000000009}", "Derived_Aardvark@2024-01-01T00:00:00Z");
        model->RefreshKeys();
        PumpUntil([&] { return list->GetItemCount() == 4; });
    };
    // The refill runs while the box is open; Yes must delete the key the question named, beta by
    // its GUID, not the key that row 1 holds now.
    wxTEST_DIALOG(ChooseFromMenu(1, 1), ExpectMessage(wxID_YES, &shown, refill));
    ASSERT_EQ(list->GetItemCount(), 4);
    EXPECT_EQ(Column(0)[1], "Alpha");
    EXPECT_TRUE(shown.StartsWith(Text("Do you really want to delete key \"beta\"?",
                                      "Soll der Schlüssel \"beta\" wirklich gelöscht werden?")));
    EXPECT_EQ(recorder.seen, std::vector<Subject>{Subject::DeleteKey});
    EXPECT_EQ(model->selectedKeyGuid, "{B0000000-0000-0000-0000-000000000002}");
}

TEST_F(KeyListViewTest, TheMenuActsOnTheClickedKeyWhenTheListIsRefilledWhileItIsOpen) {
    // The row that held "beta" holds another key once "Aardvark" is listed first.
    const auto refill = [&] {
        config.Put("{00000000-0000-0000-0000-000000000009}", "Derived_Aardvark@2024-01-01T00:00:00Z");
        model->RefreshKeys();
        // Notify is called at once rather than by pumping, so the refill happens while the menu is
        // still open.
        view->Notify(Subject::KeyListChanged, {});  // as the Model delivers it
    };
    ChooseFromMenu(1, 0, refill);
    ASSERT_EQ(list->GetItemCount(), 4);
    EXPECT_EQ(Column(0)[1], "Alpha");
    EXPECT_EQ(recorder.seen, std::vector<Subject>{Subject::ShowRenameKey});
    // The rename still goes to beta, the key under the click when the menu opened.
    EXPECT_EQ(model->renameKeyGuid, "{B0000000-0000-0000-0000-000000000002}");
    EXPECT_EQ(model->renameKeyName, "beta");

    // A key deleted while the menu is open is no longer offered to anything.
    const auto remove = [&] {
        // After Aardvark came in, row 1 holds Alpha; deleting Alpha's key while the menu is open
        // leaves the chosen item no key to act on.
        config.DeleteKey("{a0000000-0000-0000-0000-000000000003}");
        model->RefreshKeys();
        view->Notify(Subject::KeyListChanged, {});
    };
    wxString asked;
    // Optional lets the test pass when no box appears; asked staying empty shows none was shown.
    wxTEST_DIALOG(ChooseFromMenu(1, 1, remove), ExpectMessage(wxID_NO, &asked).Optional());  // "Alpha"
    EXPECT_EQ(asked, wxString());
    EXPECT_EQ(Column(0), (std::vector<std::string>{"Aardvark", "beta", "gamma"}));
    // No DeleteKey was sent, only the earlier rename.
    EXPECT_EQ(recorder.seen, std::vector<Subject>{Subject::ShowRenameKey});
}

TEST_F(KeyListViewTest, TheListTakesTheSystemColoursOnlyOnceTheyChange) {
    // At opening the list carries no colours of its own and keeps the theme's; only a system
    // colour change makes the dialog set the window colours on the list.
    EXPECT_FALSE(list->UseBgCol());
    EXPECT_FALSE(list->UseForegroundColour());
    EXPECT_EQ(view->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));

    wxSysColourChangedEvent changed;
    changed.SetEventObject(view);
    view->ProcessWindowEvent(changed);
    EXPECT_EQ(view->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    EXPECT_EQ(list->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    EXPECT_EQ(list->GetForegroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    EXPECT_TRUE(list->UseBgCol());
}

TEST_F(KeyListViewTest, ARightClickOutsideTheRowsOpensNoMenu) {
    bool opened = false;
    // Skip lets the menu-open event go on to its normal handling.
    const auto onOpen = [&](wxMenuEvent& event) {
        opened = true;
        event.Skip();
    };
    view->Bind(wxEVT_MENU_OPEN, onOpen);
    wxListEvent event(wxEVT_LIST_ITEM_RIGHT_CLICK, list->GetId());
    event.SetEventObject(list);
    // Index -1 is what a click below the last row reports.
    event.m_itemIndex = -1;
    list->ProcessWindowEvent(event);
    // Gives a menu the click might have queued the chance to open before the check.
    PumpEvents(50);
    // Unbound before the lambda, which refers to the local opened, goes out of scope.
    view->Unbind(wxEVT_MENU_OPEN, onOpen);
    EXPECT_FALSE(opened);
    EXPECT_TRUE(recorder.seen.empty());
}

// The list draws its rows itself and none reaches the accessibility bus: the selected key's
// display name is published as the accessible name of the list and of the window inside it that
// holds the keyboard focus, and its other columns and its place among the rows as their
// description, wherever the selection moves; with no key selected, the title and the number of
// keys.
TEST_F(KeyListViewTest, TheSelectedKeyIsPublishedAsTheListsAccessibleNameAndDescription) {
    using Published = std::vector<std::pair<wxString, wxString>>;
    // Collects the list's accessible name and description, then those of each child that accepts
    // focus.
    const auto published = [&] {
        Published all{{AccessibleName::GetName(list), AccessibleName::GetDescription(list)}};
        for (wxWindow* child : list->GetChildren()) {
            if (child->AcceptsFocus()) all.emplace_back(AccessibleName::GetName(child), AccessibleName::GetDescription(child));
        }
        return all;
    };
    // Expects exactly two entries, the list and one focusable child, both carrying the same text.
    const auto twice = [](const wxString& name, const wxString& description) {
        return Published(2, {name, description});
    };
    const wxString title = Text("Password-based Keys", "Passwort-basierte Schlüssel");
    const wxString count = Text("Stored keys: 3", "Gespeicherte Schlüssel: 3");
    // The description joins GUID, local date, internal name and position with semicolons; the date
    // matches the date column.
    const wxString beta = Text("GUID: {B0000000-0000-0000-0000-000000000002}; Imported/Renamed: 03/15/24 14:05:09; "
                               "Internal name: Derived_beta@2024-03-15T13:05:09Z; key 2 of 3",
                               "GUID: {B0000000-0000-0000-0000-000000000002}; Importiert/Umbenannt: 03/15/24 14:05:09; "
                               "Interner Name: Derived_beta@2024-03-15T13:05:09Z; Schlüssel 2 von 3");
    const wxString gamma = Text("GUID: {A0000000-0000-0000-0000-000000000001}; Imported/Renamed: 06/30/25 23:30:00; "
                                "Internal name: Derived_gamma@2025-06-30T22:30:00Z; key 3 of 3",
                                "GUID: {A0000000-0000-0000-0000-000000000001}; Importiert/Umbenannt: 06/30/25 23:30:00; "
                                "Interner Name: Derived_gamma@2025-06-30T22:30:00Z; Schlüssel 3 von 3");
    EXPECT_EQ(published(), twice(title, count));

    // Setting the item state and pumping stands for the keyboard moving the selection.
    list->SetItemState(1, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    PumpEvents(10);
    EXPECT_EQ(published(), twice("beta", beta));
    list->SetItemState(2, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    PumpEvents(10);
    EXPECT_EQ(published(), twice("gamma", gamma));
    // Clearing only the selected bit of row 2 leaves no row selected, so title and count come
    // back.
    list->SetItemState(2, 0, wxLIST_STATE_SELECTED);
    PumpEvents(10);
    EXPECT_EQ(published(), twice(title, count));
    // Sorting clears the list's selection, and with it the published key.
    list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    PumpEvents(10);
    ASSERT_EQ(published(), twice("beta", beta));
    // The click flips name sorting to descending, putting gamma in row 0; the selection of beta is
    // dropped.
    ClickHeader(0);
    PumpEvents(10);
    EXPECT_EQ(list->GetItemText(0), "gamma");
    EXPECT_EQ(published(), twice(title, count));

    // A refill (after a key was renamed, deleted or made) selects nothing.
    list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    PumpEvents(10);
    ASSERT_EQ(published(), twice("beta", beta));
    // RefreshKeys with no change still refills the list, and the refill clears the selection.
    model->RefreshKeys();
    PumpEvents(30);
    EXPECT_EQ(published(), twice(title, count));
}

// Each change of the published name is announced by a screen reader: moving from one key to the
// next announces the next key only, not the dialog's title in between (the list deselects the
// old row before it selects the new one).
TEST_F(KeyListViewTest, MovingTheSelectionAnnouncesOnlyTheNextKey) {
    using GetAccessible = GObject* (*)(void*);
    // gtk_widget_get_accessible is looked up at run time with dlsym, and the test stops if it is
    // not found; on GTK, GetHandle gives the list's widget.
    const auto getAccessible = reinterpret_cast<GetAccessible>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
    ASSERT_NE(getAccessible, nullptr);
    GObject* accessible = getAccessible(list->GetHandle());
    ASSERT_NE(accessible, nullptr);
    std::vector<std::string> announced;
    // The unary plus turns the capture-less lambda into a plain function pointer for G_CALLBACK;
    // g_object_get hands over a copy that g_free releases, and a null name is recorded as empty.
    const auto onName = +[](GObject* object, GParamSpec*, gpointer names) {
        gchar* name = nullptr;
        g_object_get(object, "accessible-name", &name, nullptr);
        static_cast<std::vector<std::string>*>(names)->push_back(name ? name : "");
        g_free(name);
    };
    const gulong handler = g_signal_connect(accessible, "notify::accessible-name", G_CALLBACK(onName), &announced);
    // Rows 0, 1, 2, 1: four moves and four expected names; no title between them means deselecting
    // the old row published nothing.
    for (long row : {0L, 1L, 2L, 1L}) {
        list->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        PumpEvents(10);
    }
    // Selecting the row that is already selected announces nothing again.
    list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    PumpEvents(10);
    // Disconnected before announced, the vector the handler writes into, goes out of scope.
    g_signal_handler_disconnect(accessible, handler);
    EXPECT_EQ(announced, (std::vector<std::string>{"Alpha", "beta", "gamma", "beta"}));
}

TEST_F(KeyListViewTest, Screenshot) {
    ExpectBandTitleAndContent(Screenshot(view, "key-list"), view, BandTitle(view));
    ExpectTitleWholeAndClearOfTheMark(BandTitle(view));
}

// ---------------------------------------------------------------------------------------------
// Rename-key dialog

class RenameKeyViewTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        // The GUID and current name the key list would have stored in the Model before opening
        // this dialog.
        model->renameKeyGuid = "{B0000000-0000-0000-0000-000000000002}";
        model->renameKeyName = "Büro";
        view = new RenameKeyView(nullptr, model.get());
        view->AddObserver(&recorder);
        view->Show();
        PumpEvents(20);
    }
    void TearDown() override {
        if (view) DestroyNow(view);
        DialogTest::TearDown();
    }
    wxTextCtrl* Name() { return ById<wxTextCtrl>(view, 0); }
    wxButton* RenameButton() { return ById<wxButton>(view, wxID_OK); }
    wxButton* CancelButton() { return ById<wxButton>(view, wxID_CANCEL); }
    // Every control the dialog disables while a rename runs.
    std::vector<wxWindow*> Controls() { return {Name(), RenameButton(), CancelButton()}; }

    RenameKeyView* view = nullptr;
};

TEST_F(RenameKeyViewTest, OpensWithTheDisplayNameFocusedAndRenameAsDefault) {
    EXPECT_EQ(Name()->GetValue(), wxString::FromUTF8("Büro"));
    EXPECT_EQ(wxWindow::FindFocus(), Name());
    EXPECT_TRUE(RenameButton()->IsEnabled());
    EXPECT_EQ(view->GetDefaultItem(), RenameButton());
    EXPECT_EQ(RenameButton()->GetLabel(), Text("&Rename", "&Umbenennen"));
    EXPECT_EQ(CancelButton()->GetLabel(), Text("&Cancel", "A&bbrechen"));
    const std::vector<wxString> labels = Labels(view);
    EXPECT_NE(std::find(labels.begin(), labels.end(), Text("&New key name:", "&Neuer Schlüsselname:")), labels.end());
    EXPECT_NE(std::find(labels.begin(), labels.end(), Text("Rename key", "Schlüssel umbenennen")), labels.end());
    EXPECT_EQ(view->GetTitle(), "vexmor Ombrelune Pyx");
    ExpectWholeLabels(view);
}

TEST_F(RenameKeyViewTest, AFailedRenameReturnsToEditingWithTheTextKept) {
    struct Case {
        const char* text;
        ProcessingResult result;
    };
    // The empty name and both errors each come back as a result; the typed text stays so it can be
    // corrected.
    const Case cases[] = {{"", ProcessingResult::EmptyKeyName},
                          {"Neu", ProcessingResult::GenericError},
                          {"Neu", ProcessingResult::KeyNameExists}};
    int sent = 0;
    for (const Case& c : cases) {
        Name()->SetValue(wxString::FromUTF8(c.text));
        Click(RenameButton());
        ++sent;
        EXPECT_EQ(model->renameKeyName, c.text);
        // The count grows by one each round: each click sends RenameKey once.
        EXPECT_EQ(recorder.Count(Subject::RenameKey), sent);
        for (wxWindow* control : Controls()) EXPECT_FALSE(control->IsEnabled());
        // Close is refused while the rename runs and sends no close subject.
        EXPECT_FALSE(view->Close());
        EXPECT_EQ(recorder.Count(Subject::CloseRenameKey), 0);

        model->SetResult(static_cast<int>(c.result));
        // Still disabled right after SetResult; only the pump below delivers it.
        for (wxWindow* control : Controls()) EXPECT_FALSE(control->IsEnabled());
        PumpEvents(50);
        for (wxWindow* control : Controls()) EXPECT_TRUE(control->IsEnabled());
        EXPECT_EQ(Name()->GetValue(), wxString::FromUTF8(c.text));
    }
    EXPECT_EQ(recorder.Count(Subject::CloseRenameKey), 0);
}

TEST_F(RenameKeyViewTest, ASuccessfulRenameClosesTheDialogExactlyOnce) {
    // Hidden so that ShowModal shows it; the rest runs by CallAfter inside the modal loop.
    view->Hide();
    int closes = 0;
    recorder.onNotify = [&](Subject subject) {
        if (subject != Subject::CloseRenameKey) return;
        ++closes;
        // EndModal only while modal, so a second close would still be counted without ending a
        // loop that is already over.
        if (view->IsModal()) view->EndModal(0);
    };
    view->CallAfter([&] {
        Name()->SetValue("Neu");
        Click(RenameButton());
        view->Close();  // refused while the rename runs
        PumpEvents(30);
        // KeyRenamed is the result after which the dialog sends CloseRenameKey by itself.
        model->SetResult(static_cast<int>(ProcessingResult::KeyRenamed));
    });
    EXPECT_EQ(view->ShowModal(), 0);
    // Pumping after the loop ended gives a second close the chance to show up; closes must stay 1.
    PumpEvents(50);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(recorder.seen, (std::vector<Subject>{Subject::RenameKey, Subject::CloseRenameKey}));
    // The Model keeps the new name that the click stored.
    EXPECT_EQ(model->renameKeyName, "Neu");
}

TEST_F(RenameKeyViewTest, CancelLeavesTheNameAsTheListSetIt) {
    Name()->SetValue("Anders");
    Click(CancelButton());
    EXPECT_EQ(recorder.seen, std::vector<Subject>{Subject::CloseRenameKey});
    // Cancel does not write the edited text back into the Model.
    EXPECT_EQ(model->renameKeyName, "Büro");
}

// Same screenshot checks as for the other two dialogs.
TEST_F(RenameKeyViewTest, Screenshot) {
    ExpectBandTitleAndContent(Screenshot(view, "rename-key"), view, BandTitle(view));
    ExpectTitleWholeAndClearOfTheMark(BandTitle(view));
}

}  // namespace
}  // namespace vexmor::obpyx
