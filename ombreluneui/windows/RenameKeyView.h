// The modal dialog in which the user gives a stored key a new name. It opens with the key's
// display name from the Model; its rename button stores the edited text in the Model and
// notifies RenameKey, then waits with its controls disabled. On ProcessingFinished it closes
// itself (through CloseRenameKey) when the key was renamed, and otherwise returns to editing.
#pragma once

#include "KeyFormDialog.h"

class wxTextCtrl;

namespace vexmor::obpyx {

class RenameKeyView : public KeyFormDialog {
public:
    // Builds the dialog around model's renameKeyName and adds it to model's observers; model is
    // not owned.
    RenameKeyView(wxWindow* parent, Model* model);

private:
    void OnRename(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnProcessingFinished() override;
    void SetEditing(bool editing);

    wxTextCtrl* nameText = nullptr;

    wxDECLARE_CLASS(RenameKeyView);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
