// The modal dialog in which the user gives a stored key a new name. It opens with the key's
// display name from the Model; its rename button stores the edited text in the Model and
// notifies RenameKey, then waits with its controls disabled. On ProcessingFinished it closes
// itself (through CloseRenameKey) when the key was renamed, and otherwise returns to editing.
#pragma once

#include "IObserver.h"
#include "Observable.h"
#include "Subject.h"

#include <wx/dialog.h>

#include <string>
#include <vector>

class wxButton;
class wxPanel;
class wxTextCtrl;

namespace vexmor::obpyx {

class Model;

class RenameKeyView : public wxDialog, public Observable<Subject>, public IObserver<Subject> {
public:
    // Builds the dialog around model's renameKeyName and adds it to model's observers; model is
    // not owned.
    RenameKeyView(wxWindow* parent, Model* model);
    ~RenameKeyView() override;
    RenameKeyView(const RenameKeyView&) = delete;
    RenameKeyView& operator=(const RenameKeyView&) = delete;

    // ProcessingFinished ends the wait; every other subject is ignored.
    void Notify(Subject subject, const std::vector<std::string>& args) override;

private:
    void OnRename(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnProcessingFinished();
    void ApplyColours();
    void SetEditing(bool editing);

    Model* model;
    wxTextCtrl* nameText = nullptr;
    wxButton* renameButton = nullptr;
    wxButton* cancelButton = nullptr;
    wxPanel* buttonBar = nullptr;
    wxPanel* separatorLine = nullptr;
    // Between the rename button and the result: a close request is refused meanwhile.
    bool waiting = false;

    wxDECLARE_CLASS(RenameKeyView);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
