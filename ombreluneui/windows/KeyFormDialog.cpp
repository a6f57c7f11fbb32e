/*
 * Holds what the key-form dialogs share. The constructor creates the dialog, subscribes it to the
 * Model and builds the header band. The derived dialog then adds its controls to mainPanel and
 * calls FinishLayout, which stacks the sizers and builds the button bar. ProcessingFinished
 * reaches the derived class through Notify; close requests and colour changes go through
 * DialogChrome, using the waiting flag and the stored bar and line.
 */
#include "KeyFormDialog.h"

#include "DialogChrome.h"
#include "Model.h"
#include "wxHelper.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>

namespace vexmor::obpyx {

wxIMPLEMENT_ABSTRACT_CLASS(KeyFormDialog, wxDialog);

wxBEGIN_EVENT_TABLE(KeyFormDialog, wxDialog)
    EVT_SYS_COLOUR_CHANGED(KeyFormDialog::OnSysColourChanged)
    EVT_CLOSE(KeyFormDialog::OnCloseWindow)
wxEND_EVENT_TABLE()

KeyFormDialog::KeyFormDialog(wxWindow* parent, Model* model, const wxString& title) : model(model) {
    Create(parent, wxID_ANY, wxHelper::FromUtf8(model->GetProgramName()), wxDefaultPosition,
           wxDefaultSize, wxCAPTION | wxCLOSE_BOX, "dialog");
    // The matching RemoveObserver in the destructor stops the Model from notifying a destroyed
    // dialog.
    model->AddObserver(this);

    mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    const DialogChrome::HeaderBand header = DialogChrome::CreateHeaderBand(mainPanel, title);
    headerImage = header.imagePanel;
    // The header sizer is kept until FinishLayout puts it first in the main sizer.
    headerSizer = header.sizer;
}

KeyFormDialog::~KeyFormDialog() {
    model->RemoveObserver(this);
}

void KeyFormDialog::FinishLayout(wxSizer* form, wxSizer* aboveLine, const wxString& okLabel) {
    separatorLine = DialogChrome::CreateSeparatorLine(mainPanel);
    auto* lineSizer = new wxBoxSizer(wxVERTICAL);
    if (aboveLine) lineSizer->Add(aboveLine, 0, wxEXPAND | wxLEFT | wxRIGHT, 0);
    lineSizer->Add(separatorLine, 0, wxEXPAND | wxALL, 0);

    const DialogChrome::ButtonBar bar =
        DialogChrome::CreateButtonBar(mainPanel, okLabel, wxHelper::Localize("cancel"));
    buttonBar = bar.panel;
    okButton = bar.okButton;
    cancelButton = bar.cancelButton;
    // As the default button, OK is pressed by Enter.
    okButton->SetDefault();

    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    mainSizer->Add(headerSizer, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(form, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(lineSizer, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(buttonBar, 0, wxEXPAND | wxALL, 0);
    mainPanel->SetSizer(mainSizer);

    auto* dialogSizer = new wxBoxSizer(wxHORIZONTAL);
    dialogSizer->Add(mainPanel, 1, wxEXPAND | wxALL, 0);
    SetSizer(dialogSizer);

    DialogChrome::DisableDecorations(headerImage, separatorLine);
    // The bar and the line exist only from FinishLayout on; a colour change before then passes
    // null for them, and ApplyColourRule skips nulls.
    ApplyColours();
}

void KeyFormDialog::Notify(Subject subject, const std::vector<std::string>&) {
    // Other subjects are ignored.
    if (subject == Subject::ProcessingFinished) OnProcessingFinished();
}

void KeyFormDialog::OnCloseWindow(wxCloseEvent& event) {
    DialogChrome::CloseUnlessWaiting(event, waiting);
}

void KeyFormDialog::OnSysColourChanged(wxSysColourChangedEvent& event) {
    ApplyColours();
    // Skip passes the event on to the default handling.
    event.Skip();
}

void KeyFormDialog::ApplyColours() {
    DialogChrome::ApplyColourRule(this, buttonBar, separatorLine);
}

}  // namespace vexmor::obpyx
