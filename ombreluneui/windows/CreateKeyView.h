// The modal dialog in which the user creates a password-based key from a key name and a
// password. It creates nothing itself: its create button stores both texts in the Model and
// notifies CreateKey; the Controller checks them and creates the key on a worker thread, and the
// dialog waits, every control disabled and a gauge pulsing, until ProcessingFinished.
#pragma once

#include "IObserver.h"
#include "Observable.h"
#include "Subject.h"

#include <wx/dialog.h>

#include <string>
#include <vector>

class wxButton;
class wxCheckBox;
class wxGauge;
class wxPanel;
class wxStaticText;
class wxTextCtrl;

namespace vexmor::obpyx {

class Model;

class CreateKeyView : public wxDialog, public Observable<Subject>, public IObserver<Subject> {
public:
    // Builds the dialog and adds it to model's observers; model is not owned.
    CreateKeyView(wxWindow* parent, Model* model);
    ~CreateKeyView() override;
    CreateKeyView(const CreateKeyView&) = delete;
    CreateKeyView& operator=(const CreateKeyView&) = delete;

    // ProcessingFinished returns the dialog to editing; every other subject is ignored.
    void Notify(Subject subject, const std::vector<std::string>& args) override;

    // Longest key name in UTF-16 code units, as the core counts them, for which the derived
    // name still fits its bound (128 less the length of the derived name of "x").
    static int MaxNameUnits();

private:
    void OnCreate(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnShowPassword(wxCommandEvent& event);
    void OnTextChanged(wxCommandEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnProcessingFinished();
    void ApplyColours();
    void SetEditing(bool editing);

    Model* model;
    wxStaticText* passwordLabel = nullptr;
    wxTextCtrl* passwordText = nullptr;
    wxTextCtrl* nameText = nullptr;
    wxCheckBox* showCheckBox = nullptr;
    wxButton* createButton = nullptr;
    wxButton* cancelButton = nullptr;
    wxGauge* gauge = nullptr;
    wxPanel* buttonBar = nullptr;
    wxPanel* separatorLine = nullptr;
    // Between the create button and the result: a close request is refused meanwhile.
    bool waiting = false;
    // Cap of the name in UTF-16 code units, and the last name text that kept to it.
    int maxNameUnits = 0;
    wxString acceptedName;

    wxDECLARE_CLASS(CreateKeyView);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
