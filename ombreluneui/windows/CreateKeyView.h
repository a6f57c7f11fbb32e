// The modal dialog in which the user creates a password-based key from a key name and a
// password. It creates nothing itself: its create button stores both texts in the Model and
// notifies CreateKey; the Controller checks them and creates the key on a worker thread, and the
// dialog waits, every control disabled and a gauge pulsing, until ProcessingFinished.
#pragma once

#include "KeyFormDialog.h"

#include <wx/string.h>

class wxCheckBox;
class wxGauge;
class wxStaticText;
class wxTextCtrl;

namespace vexmor::obpyx {

class CreateKeyView : public KeyFormDialog {
public:
    // Builds the dialog and adds it to model's observers; model is not owned. ProcessingFinished
    // returns it to editing.
    CreateKeyView(wxWindow* parent, Model* model);

    // Longest key name in UTF-16 code units, as the core counts them, for which the derived
    // name still fits its bound (128 less the length of the derived name of "x").
    static int MaxNameUnits();

private:
    void OnCreate(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnShowPassword(wxCommandEvent& event);
    void OnTextChanged(wxCommandEvent& event);
    void OnProcessingFinished() override;
    void SetEditing(bool editing);

    wxStaticText* passwordLabel = nullptr;
    wxTextCtrl* passwordText = nullptr;
    wxTextCtrl* nameText = nullptr;
    wxCheckBox* showCheckBox = nullptr;
    wxGauge* gauge = nullptr;
    // Cap of the name in UTF-16 code units, and the last name text that kept to it.
    int maxNameUnits = 0;
    wxString acceptedName;

    wxDECLARE_CLASS(CreateKeyView);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
