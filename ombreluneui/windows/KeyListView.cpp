#include "KeyListView.h"

#include "AccessibleName.h"
#include "DialogChrome.h"
#include "KeyLabel.h"
#include "Localizer.h"
#include "Model.h"
#include "Rules.h"
#include "wxHelper.h"
#include "wxImagePanel.h"

#include <boost/format.hpp>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iterator>
#include <string>

namespace vexmor::obpyx {

namespace {

enum : int {
    kRenameItemId = 1,
    kDeleteItemId = 2,
};

constexpr const char* kColumnKeys[] = {"grid_header_keyname", "grid_header_guid",
                                       "grid_header_imported", "grid_header_internal_name"};

// text lower-cased byte by byte with the locale's single-byte rule.
std::string LowerBytes(const std::string& text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Byte-string order: -1, 0 or 1.
int CompareBytes(const std::string& a, const std::string& b) {
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

wxIMPLEMENT_CLASS(KeyListView, wxDialog);

wxBEGIN_EVENT_TABLE(KeyListView, wxDialog)
    EVT_BUTTON(wxID_CANCEL, KeyListView::OnClose)
    EVT_BUTTON(wxID_OK, KeyListView::OnCreate)
    EVT_SIZE(KeyListView::OnSize)
    EVT_LIST_COL_CLICK(wxID_ANY, KeyListView::OnColumnClick)
    EVT_LIST_ITEM_RIGHT_CLICK(wxID_ANY, KeyListView::OnItemRightClick)
    EVT_SYS_COLOUR_CHANGED(KeyListView::OnSysColourChanged)
wxEND_EVENT_TABLE()

KeyListView::KeyListView(wxWindow* parent, Model* model) : model(model) {
    Create(parent, wxID_ANY, wxHelper::FromUtf8(model->GetProgramName()), wxDefaultPosition,
           wxDefaultSize, wxCAPTION | wxCLIP_CHILDREN | wxCLOSE_BOX | wxRESIZE_BORDER, "dialog");
    model->AddObserver(this);

    auto* mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxSize(600, 400),
                                  wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    const DialogChrome::HeaderBand header =
        DialogChrome::CreateHeaderBand(mainPanel, wxHelper::Localize("key_list_title"));

    separatorLine = DialogChrome::CreateSeparatorLine(mainPanel);
    auto* lineSizer = new wxBoxSizer(wxVERTICAL);
    lineSizer->Add(separatorLine, 0, wxEXPAND | wxALL, 0);

    list = new wxListCtrl(mainPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                          wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_NONE, wxDefaultValidator,
                          "listCtrl");
    for (const char* key : kColumnKeys)
        list->AppendColumn(wxHelper::Localize(key), wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE);
    // The Menu key or Shift+F10 opens the menu of the chosen row, as a right click on it does, so
    // that keys can be renamed and deleted from the keyboard.
    list->Bind(wxEVT_CONTEXT_MENU, &KeyListView::OnListContextMenu, this);
    // The list draws its rows itself and publishes none of them to assistive tools: the chosen
    // row's key is published as the list's own name and description instead.
    list->Bind(wxEVT_LIST_ITEM_SELECTED, &KeyListView::OnSelectionMoved, this);
    list->Bind(wxEVT_LIST_ITEM_DESELECTED, &KeyListView::OnSelectionMoved, this);
    RefreshList();
    // The panel's 600 × 400 is its smallest size; wider columns widen it.
    mainPanel->SetMinSize(wxSize(std::max(600, list->GetMinSize().GetWidth()), 400));
    auto* listSizer = new wxBoxSizer(wxVERTICAL);
    listSizer->Add(list, 1, wxEXPAND, 0);

    const DialogChrome::ButtonBar bar = DialogChrome::CreateButtonBar(
        mainPanel, wxHelper::Localize("add_key_button"), wxHelper::Localize("close"));
    buttonBar = bar.panel;

    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    mainSizer->Add(header.sizer, 0, wxEXPAND | wxBOTTOM, 0);
    mainSizer->Add(listSizer, 1, wxEXPAND | wxALL, 0);
    mainSizer->Add(lineSizer, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(buttonBar, 0, wxEXPAND | wxALL, 0);
    mainPanel->SetSizer(mainSizer);

    auto* dialogSizer = new wxBoxSizer(wxHORIZONTAL);
    dialogSizer->Add(mainPanel, 1, wxEXPAND | wxALL, 0);
    SetSizerAndFit(dialogSizer);

    DialogChrome::DisableDecorations(header.imagePanel, separatorLine);
    list->SetFocus();
    DialogChrome::ApplyColourRule(this, buttonBar, separatorLine);
    Centre(wxBOTH);
    InitDialog();
}

KeyListView::~KeyListView() {
    model->RemoveObserver(this);
}

void KeyListView::Notify(Subject subject, const std::vector<std::string>&) {
    if (subject == Subject::KeyListChanged) RefreshList();
}

std::string KeyListView::FormatDate(const std::tm& utcDate) { return KeyLabel::DateText(utcDate); }

void KeyListView::RefreshList() {
    list->DeleteAllItems();
    records = model->keys;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const KeyItem& record = records[i];
        const long row = list->InsertItem(list->GetItemCount(),
                                          wxHelper::FromUtf8(DisplayKeyName(record.name)));
        list->SetItem(row, 1, wxHelper::FromUtf8(EscapeControlCharacters(record.guid)));
        list->SetItem(row, 2, wxHelper::FromUtf8(FormatDate(record.date)));
        list->SetItem(row, 3, wxHelper::FromUtf8(EscapeControlCharacters(record.name)));
        list->SetItemPtrData(row, reinterpret_cast<wxUIntPtr>(&record));
    }
    int column = list->GetSortIndicator();
    bool ascending = list->IsAscendingSortIndicator();
    if (column < 0) {
        column = 0;
        ascending = true;
        list->ShowSortIndicator(column, ascending);
    }
    SortRows(column, ascending);
    // Every column as wide as its widest text, the header's included, also after a key with a
    // longer name came in.
    for (int c = 0; c < list->GetColumnCount(); ++c) list->SetColumnWidth(c, wxLIST_AUTOSIZE_USEHEADER);
    FitListToColumns();
    PublishSelection();
}

void KeyListView::OnSelectionMoved(wxListEvent& event) {
    // A move of the selection deselects one row and then selects the next: the key is published
    // once the move is over, so that a screen reader does not announce the dialog's title between
    // two keys.
    if (!publishPending) {
        publishPending = true;
        CallAfter([this] {
            publishPending = false;
            PublishSelection();
        });
    }
    event.Skip();
}

void KeyListView::PublishSelection() {
    const long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    const KeyItem* record = RowRecord(row);
    const std::string count = std::to_string(list->GetItemCount());
    wxString name;
    wxString description;
    if (record) {
        // The chosen row's every column, under its header, and where the row lies in the list.
        name = wxHelper::FromUtf8(DisplayKeyName(record->name));
        const std::string columns[] = {EscapeControlCharacters(record->guid), FormatDate(record->date),
                                       EscapeControlCharacters(record->name)};
        std::string text;
        for (std::size_t column = 0; column < std::size(columns); ++column)
            text += vexmor::obpyx::Localize(kColumnKeys[column + 1]) + ": " + columns[column] + "; ";
        text += (boost::format(vexmor::obpyx::Localize("key_list_position")) % (row + 1) % count).str();
        description = wxHelper::FromUtf8(text);
    } else {
        // Nothing chosen: the list and how many keys it holds.
        name = wxHelper::Localize("key_list_title");
        description = wxHelper::FromUtf8((boost::format(vexmor::obpyx::Localize("key_list_count")) % count).str());
    }
    // Every change is announced: an unchanged key is not published again.
    if (published && name == publishedName && description == publishedDescription) return;
    published = true;
    publishedName = name;
    publishedDescription = description;
    AccessibleName::Set(list, name, description);
    // The rows are drawn by a window inside the list, which holds the keyboard focus there and so
    // is the one a screen reader reads.
    for (wxWindow* child : list->GetChildren()) {
        if (child->AcceptsFocus()) AccessibleName::Set(child, name, description);
    }
}

void KeyListView::FitListToColumns() {
    // The list is at least as wide as its columns and a vertical scroll bar, so the last column
    // is not cut off, yet no wider than the screen's work area.
    int width = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list);
    if (width < 0) width = 0;
    for (int column = 0; column < list->GetColumnCount(); ++column) width += list->GetColumnWidth(column);
    const int display = wxDisplay::GetFromWindow(this);
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    if (area.GetWidth() > 0) width = std::min(width, area.GetWidth());
    list->SetMinSize(wxSize(width, -1));
}

void KeyListView::SortRows(int column, bool ascending) {
    KeyListSortData data{column, ascending};
    list->SortItems(&KeyListView::CompareItems, reinterpret_cast<wxIntPtr>(&data));
    list->ShowSortIndicator(column, ascending);
}

int wxCALLBACK KeyListView::CompareItems(wxIntPtr first, wxIntPtr second, wxIntPtr sortData) {
    const auto* a = reinterpret_cast<const KeyItem*>(first);
    const auto* b = reinterpret_cast<const KeyItem*>(second);
    const auto* data = reinterpret_cast<const KeyListSortData*>(sortData);
    int order = 0;
    switch (data->column) {
    case 0:
        order = CompareBytes(LowerBytes(ExtractKeyName(a->name)), LowerBytes(ExtractKeyName(b->name)));
        break;
    case 1:
        order = CompareBytes(a->guid, b->guid);
        break;
    case 2: {
        std::tm firstDate = a->date;
        std::tm secondDate = b->date;
        const double seconds = std::difftime(std::mktime(&firstDate), std::mktime(&secondDate));
        order = seconds < 0 ? -1 : (seconds > 0 ? 1 : 0);
        break;
    }
    case 3:
        order = CompareBytes(LowerBytes(a->name), LowerBytes(b->name));
        break;
    default:
        return 0;
    }
    return data->ascending ? order : -order;
}

void KeyListView::OnColumnClick(wxListEvent& event) {
    const int column = event.GetColumn();
    if (column < 0) return;
    const bool ascending =
        column == list->GetSortIndicator() ? !list->IsAscendingSortIndicator() : true;
    SortRows(column, ascending);
    // Every column as wide as its widest text, the header's included, also after a key with a
    // longer name came in.
    for (int c = 0; c < list->GetColumnCount(); ++c) list->SetColumnWidth(c, wxLIST_AUTOSIZE_USEHEADER);
    FitListToColumns();
    PublishSelection();
}

const KeyItem* KeyListView::RowRecord(long row) const {
    if (row < 0 || row >= list->GetItemCount()) return nullptr;
    return reinterpret_cast<const KeyItem*>(list->GetItemData(row));
}

void KeyListView::OnItemRightClick(wxListEvent& event) {
    const KeyItem* record = RowRecord(event.GetIndex());
    if (!record) return;
    wxMenu menu;
    menu.Append(kRenameItemId, wxHelper::Localize("label_rename"), wxEmptyString, wxITEM_NORMAL);
    menu.AppendSeparator();
    menu.Append(kDeleteItemId, wxHelper::Localize("label_delete"), wxEmptyString, wxITEM_NORMAL);
    // The copy carries the row and, as its string, the GUID shown there: the popup runs an event
    // loop of its own, in which the list may be refilled. The menu owns the binding and the copy,
    // so nothing stays behind on the dialog.
    auto* clicked = new wxListEvent(event);
    clicked->SetString(wxHelper::FromUtf8(record->guid));
    menu.Bind(wxEVT_MENU, &KeyListView::OnMenuCommand, this, wxID_ANY, wxID_ANY, clicked);
    PopupMenu(&menu, wxDefaultPosition);
}

void KeyListView::OnListContextMenu(wxContextMenuEvent& event) {
    // A right click on a row already opened its menu; only the keyboard's request is left here.
    if (event.GetPosition() != wxDefaultPosition) return;
    long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (row < 0) row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
    if (!RowRecord(row)) return;
    wxListEvent rowEvent(wxEVT_LIST_ITEM_RIGHT_CLICK, list->GetId());
    rowEvent.SetEventObject(list);
    rowEvent.m_itemIndex = row;
    OnItemRightClick(rowEvent);
}

void KeyListView::OnMenuCommand(wxCommandEvent& event) {
    const auto* clicked = dynamic_cast<const wxListEvent*>(event.GetEventUserData());
    if (!clicked) return;
    // The rename dialog and the delete confirmation run loops of their own: they open on the next
    // pass of the event loop, so that the menu's activation (perhaps an action call through the
    // accessibility bus, which waits for it) returns first.
    const int command = event.GetId();
    const long row = clicked->GetIndex();
    const std::string guid = wxHelper::ToUtf8(clicked->GetString());
    CallAfter([this, command, row, guid] { ActOnRow(command, row, guid); });
}

void KeyListView::ActOnRow(int command, long row, const std::string& guid) {
    // The row clicked, or wherever its key went if the list was refilled meanwhile.
    const KeyItem* record = RowRecord(row);
    if (!record || record->guid != guid) {
        row = -1;
        for (long i = 0; i < list->GetItemCount(); ++i) {
            if (RowRecord(i)->guid == guid) {
                row = i;
                break;
            }
        }
        if (row < 0) return;
    }
    switch (command) {
    case kRenameItemId:
        RenameKey(row);
        break;
    case kDeleteItemId:
        DeleteKey(row);
        break;
    default:
        break;
    }
}

void KeyListView::RenameKey(long row) {
    const KeyItem* record = RowRecord(row);
    if (!record) return;
    model->renameKeyGuid = record->guid;
    model->renameKeyName = ExtractKeyName(record->name);
    Observable<Subject>::Notify(Subject::ShowRenameKey);
}

void KeyListView::DeleteKey(long row) {
    const KeyItem* record = RowRecord(row);
    if (!record) return;
    // The message box runs an event loop of its own, in which the list may be refilled and the
    // row's record replaced: what the answer acts on is copied first.
    const std::string guid = record->guid;
    const std::string name = DisplayKeyName(record->name);
    // A key whose name another key shares is told apart by its GUID and date, as the list shows them.
    std::string identity;
    if (KeyLabel::NameShared(records, *record)) {
        identity = "\n\n" + vexmor::obpyx::Localize("grid_header_guid") + ": " + EscapeControlCharacters(guid) + "\n" +
                   vexmor::obpyx::Localize("grid_header_imported") + ": " + FormatDate(record->date);
    }
    record = nullptr;

    const wxString message = wxHelper::FromUtf8(
        (boost::format(vexmor::obpyx::Localize("delete_key_message")) % name).str() + identity + "\n\n" +
        vexmor::obpyx::Localize("delete_key_consequence"));
    const wxString caption = wxHelper::FromUtf8(model->GetProgramName());
    // Deleting cannot be undone: Enter keeps the key.
    const int answer = wxMessageBox(message, caption, wxYES_NO | wxNO_DEFAULT | wxICON_WARNING, this);
    if (answer != wxYES) return;
    model->selectedKeyGuid = guid;
    Observable<Subject>::Notify(Subject::DeleteKey);
}

void KeyListView::OnCreate(wxCommandEvent&) {
    Observable<Subject>::Notify(Subject::ShowCreateKey);
}

void KeyListView::OnClose(wxCommandEvent&) {
    Observable<Subject>::Notify(Subject::CloseKeyList);
}

void KeyListView::OnSize(wxSizeEvent&) {
    Layout();
}

void KeyListView::OnSysColourChanged(wxSysColourChangedEvent& event) {
    ApplyColours();
    event.Skip();
}

void KeyListView::ApplyColours() {
    DialogChrome::ApplyColourRule(this, buttonBar, separatorLine);
    list->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    list->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
}

}  // namespace vexmor::obpyx
