// What the create-key and rename-key dialogs share: a modal dialog on the Model with the header
// band, a form of the dialog's own, the separator line and a button bar; it waits, its controls
// disabled, between its OK button and the Controller's result (ProcessingFinished), refuses to
// close meanwhile, and keeps the desktop's colours.
#pragma once

#include "IObserver.h"
#include "Observable.h"
#include "Subject.h"

#include <wx/dialog.h>

#include <string>
#include <vector>

class wxButton;
class wxPanel;
class wxSizer;

namespace vexmor::obpyx {

class Model;
class wxImagePanel;

class KeyFormDialog : public wxDialog, public Observable<Subject>, public IObserver<Subject> {
public:
    ~KeyFormDialog() override;
    KeyFormDialog(const KeyFormDialog&) = delete;
    KeyFormDialog& operator=(const KeyFormDialog&) = delete;

    // ProcessingFinished ends the wait (OnProcessingFinished); every other subject is ignored.
    void Notify(Subject subject, const std::vector<std::string>& args) override;

protected:
    // Creates the dialog, titled with the program's name, with its main panel and the header band
    // showing title, and adds it to model's observers; model is not owned. The derived dialog
    // then builds its form's controls on mainPanel and calls FinishLayout.
    KeyFormDialog(wxWindow* parent, Model* model, const wxString& title);

    // Lays the dialog out from top to bottom: the header band, form, aboveLine (may be null), the
    // separator line and a button bar with okLabel and the cancel button; OK is the default
    // button. Then disables the decorations and applies the colours.
    void FinishLayout(wxSizer* form, wxSizer* aboveLine, const wxString& okLabel);

    // Called on ProcessingFinished.
    virtual void OnProcessingFinished() = 0;

    Model* model;
    wxPanel* mainPanel = nullptr;
    wxButton* okButton = nullptr;
    wxButton* cancelButton = nullptr;
    // Between the OK button and the result: a close request is refused meanwhile.
    bool waiting = false;

private:
    void OnSysColourChanged(wxSysColourChangedEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void ApplyColours();

    wxImagePanel* headerImage = nullptr;
    wxSizer* headerSizer = nullptr;
    wxPanel* buttonBar = nullptr;
    wxPanel* separatorLine = nullptr;

    wxDECLARE_ABSTRACT_CLASS(KeyFormDialog);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
