// Helpers of the key-dialog tests: a recording observer, control lookup, clicks, the running
// language's texts, message boxes answered in place, the right-click menu driven with mouse and
// keyboard, and screenshots.
#pragma once

#include "IObserver.h"
#include "Localizer.h"
#include "Subject.h"
#include "ui_test_support.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexmor::obpyx::test {

// Records every Subject a dialog sends, in order.
class SubjectRecorder : public IObserver<Subject> {
public:
    void Notify(Subject subject, const std::vector<std::string>&) override {
        seen.push_back(subject);
        if (onNotify) onNotify(subject);
    }
    int Count(Subject subject) const {
        return static_cast<int>(std::count(seen.begin(), seen.end(), subject));
    }
    std::vector<Subject> seen;
    std::function<void(Subject)> onNotify;
};

inline bool German() { return LocalizerLanguage() == "de"; }

// The text of a language: English or German by the running language.
inline wxString Text(const char* english, const char* german) {
    return wxString::FromUTF8(German() ? german : english);
}

template <typename T>
T* ById(wxWindow* parent, long id) {
    T* window = dynamic_cast<T*>(parent->FindWindow(id));
    EXPECT_NE(window, nullptr) << "no control with id " << id;
    return window;
}

// The labels of every static text in window, the header's title included.
inline std::vector<wxString> Labels(wxWindow* window) {
    std::vector<wxString> labels;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticTextBase*>(child)) labels.push_back(label->GetLabel());
        const std::vector<wxString> inner = Labels(child);
        labels.insert(labels.end(), inner.begin(), inner.end());
    }
    return labels;
}

// Every plain label of window is as wide as its text, so none is wrapped and cut off.
inline void ExpectWholeLabels(wxWindow* window) {
    for (wxWindow* child : window->GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticText*>(child)) {
            EXPECT_GE(label->GetSize().GetWidth(), label->GetBestSize().GetWidth()) << label->GetLabel();
        }
        ExpectWholeLabels(child);
    }
}

// Destroys a window and waits until it is gone, so that it leaves the Model's observers before
// the Model itself goes.
inline void DestroyNow(wxWindow* window) {
    const wxWeakRef<wxWindow> alive(window);
    window->Destroy();
    EXPECT_TRUE(PumpUntil([&] { return !alive; }));
}

inline void Click(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

inline std::tm Utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm date{};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_sec = second;
    return date;
}

// A message box answered without being shown; keeps what it showed and can act while it is open
// (its nested event loop), before the answer.
class ExpectMessage : public wxExpectModalBase<wxMessageDialog, ExpectMessage> {
public:
    ExpectMessage(int answerId, wxString* shown, std::function<void()> whileOpen = {}, long* style = nullptr)
        : answerId(answerId), shown(shown), whileOpen(std::move(whileOpen)), style(style) {}

protected:
    int OnInvoked(wxMessageDialog* dialog) const override {
        *shown = dialog->GetMessage();
        if (style) *style = dialog->GetMessageDialogStyle();
        if (whileOpen) whileOpen();
        return answerId;
    }

private:
    int answerId;
    wxString* shown;
    std::function<void()> whileOpen;
    long* style;
};

// Right-clicks the row of list with the mouse and, once the menu is open, picks its item
// (0 Rename, 1 Delete) as a click on it would: the toolkit activates the item and closes the
// menu. Returns at once; the event loop that runs next handles the click, the menu and its
// command, and sets *opened when the menu opened. beforeChoosing, when given, runs while the menu
// is open, just before the item is picked.
inline void RightClickAndChoose(wxDialog* view, wxListCtrl* list, long row, int item, bool* opened,
                                std::function<void()> beforeChoosing = {}) {
    // Activation of a GTK menu item, looked up in the toolkit the program already runs on.
    using ActivateItem = void (*)(void* menuShell, void* menuItem, int forceDeactivate);
    static const auto activate =
        reinterpret_cast<ActivateItem>(dlsym(RTLD_DEFAULT, "gtk_menu_shell_activate_item"));
    ASSERT_NE(activate, nullptr);

    wxRect rect;
    ASSERT_TRUE(list->GetItemRect(row, rect));
    // The rectangle is in the list's client area, below its header.
    const wxPoint target = list->ClientToScreen(wxPoint(rect.x + 20, rect.y + rect.height / 2));
    *opened = false;
    auto armed = std::make_shared<bool>(true);
    view->Bind(wxEVT_MENU_OPEN, [view, item, opened, armed, beforeChoosing](wxMenuEvent& event) {
        event.Skip();
        wxMenu* menu = event.GetMenu();
        if (!*armed || !menu) return;
        *armed = false;
        *opened = true;
        // Activated from an idle pass of the menu's own event loop, as the toolkit activates
        // an item it was clicked on from the menu's event handling.
        auto pending = std::make_shared<bool>(true);
        view->Bind(wxEVT_IDLE, [menu, item, pending, beforeChoosing](wxIdleEvent& idle) {
            idle.Skip();
            if (!*pending) return;
            *pending = false;
            if (beforeChoosing) beforeChoosing();
            // Rename is the first entry, Delete the third, after the separator.
            wxMenuItem* entry = menu->FindItemByPosition(item == 0 ? 0 : 2);
            activate(menu->m_menu, entry->GetMenuItem(), 1);
        });
        wxWakeUpIdle();
    });
    wxUIActionSimulator mouse;
    mouse.MouseMove(target);
    mouse.MouseClick(wxMOUSE_BTN_RIGHT);
}

// RightClickAndChoose, then delivers events until the menu is gone and its command was handled.
// The command must not open a window with an event loop of its own (a message box answered in
// place is fine).
inline void ChooseFromMenu(wxDialog* view, wxListCtrl* list, long row, int item,
                           std::function<void()> beforeChoosing = {}) {
    bool opened = false;
    RightClickAndChoose(view, list, row, item, &opened, std::move(beforeChoosing));
    PumpUntil([&] { return opened; }, 3000);
    PumpEvents(400);  // the closed menu lets go of the pointer before the next click
    EXPECT_TRUE(opened) << "no menu opened for row " << row;
}

// The texts of one column of list, top to bottom.
inline std::vector<std::string> Column(wxListCtrl* list, int column) {
    std::vector<std::string> texts;
    for (long row = 0; row < list->GetItemCount(); ++row)
        texts.push_back(list->GetItemText(row, column).utf8_string());
    return texts;
}

}  // namespace vexmor::obpyx::test
