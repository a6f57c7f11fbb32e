// The modal, resizable dialog that lists the stored password-based keys: display name, GUID,
// date and stored name, sortable by any column. Its create button, its right-click menu (rename,
// delete after confirmation) and its close button go out as Subjects; the Model's KeyListChanged
// refills the list in the order the user chose last.
#pragma once

#include "IObserver.h"
#include "KeyItem.h"
#include "Observable.h"
#include "Subject.h"

#include <wx/dialog.h>
#include <wx/defs.h>

#include <cstdint>
#include <string>
#include <vector>

class wxListCtrl;
class wxListEvent;
class wxPanel;

namespace vexmor::obpyx {

class Model;

// Handed to the sort comparison: the column to compare and the direction.
struct KeyListSortData {
    std::int64_t column;
    bool ascending;
};

class KeyListView : public wxDialog, public Observable<Subject>, public IObserver<Subject> {
public:
    // Builds the dialog, filled from model's key list, and adds it to model's observers; model is
    // not owned.
    KeyListView(wxWindow* parent, Model* model);
    ~KeyListView() override;
    KeyListView(const KeyListView&) = delete;
    KeyListView& operator=(const KeyListView&) = delete;

    // KeyListChanged refills the list; every other subject is ignored.
    void Notify(Subject subject, const std::vector<std::string>& args) override;

    // Sort comparison over two rows' KeyItem records: negative when first goes before second in
    // the direction of sortData (a KeyListSortData*), positive when after, 0 when equal.
    static int wxCALLBACK CompareItems(wxIntPtr first, wxIntPtr second, wxIntPtr sortData);
    // The date text of a stored UTC date: local time as "%x %X" in the "C" locale.
    static std::string FormatDate(const std::tm& utcDate);

private:
    void RefreshList();
    void SortRows(int column, bool ascending);
    void FitListToColumns();
    void OnClose(wxCommandEvent& event);
    void OnCreate(wxCommandEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnColumnClick(wxListEvent& event);
    void OnSelectionMoved(wxListEvent& event);
    // Publishes the selected row's key as the list's accessible name (its display name) and
    // description (its other columns and its place among the rows); with no row selected, the
    // dialog's title and the number of keys.
    void PublishSelection();
    void OnItemRightClick(wxListEvent& event);
    void OnListContextMenu(wxContextMenuEvent& event);
    void OnMenuCommand(wxCommandEvent& event);
    // Renames or deletes (command: a menu item id) the key with guid, shown in row or, after a
    // refill, wherever it went.
    void ActOnRow(int command, long row, const std::string& guid);
    void OnSysColourChanged(wxSysColourChangedEvent& event);
    void RenameKey(long row);
    void DeleteKey(long row);
    const KeyItem* RowRecord(long row) const;
    void ApplyColours();

    Model* model;
    wxListCtrl* list = nullptr;
    wxPanel* buttonBar = nullptr;
    wxPanel* separatorLine = nullptr;
    // The rows' records: a copy of the Model's keys taken at each refill, so a row's record stays
    // valid until the next refill.
    std::vector<KeyItem> records;
    // What PublishSelection published last, and whether a publication waits for the end of a
    // move of the selection.
    bool published = false;
    wxString publishedName;
    wxString publishedDescription;
    bool publishPending = false;

    wxDECLARE_CLASS(KeyListView);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
