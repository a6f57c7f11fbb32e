/*
 * Builds the rename form (a label and a text field holding the Model's renameKeyName) inside the
 * frame KeyFormDialog provides, then runs one round trip with the Model. OnRename writes the
 * edited text back into the Model, locks the controls and notifies RenameKey. OnProcessingFinished
 * either closes the dialog or hands the controls back. Both closing paths, success and cancel, go
 * out only as the CloseRenameKey notification.
 */
#include "RenameKeyView.h"

#include "DialogChrome.h"
#include "Model.h"
#include "wxHelper.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace vexmor::obpyx {

namespace {

constexpr int kNameTextId = 0;

}  // namespace

wxIMPLEMENT_CLASS(RenameKeyView, KeyFormDialog);

wxBEGIN_EVENT_TABLE(RenameKeyView, KeyFormDialog)
    EVT_BUTTON(wxID_OK, RenameKeyView::OnRename)
    EVT_BUTTON(wxID_CANCEL, RenameKeyView::OnCancel)
wxEND_EVENT_TABLE()

RenameKeyView::RenameKeyView(wxWindow* parent, Model* model)
    : KeyFormDialog(parent, model, wxHelper::Localize("label_rename_key")) {
    auto* label = new wxStaticText(mainPanel, wxID_ANY, wxHelper::Localize("label_new_keyname"),
                                   wxDefaultPosition, wxSize(140, -1), 0, "staticText");
    DialogChrome::KeepWholeLabel(label, 140);
    // No maximum length: a name whose derived form would be too long is refused by the rename
    // itself, and the dialog then returns to editing.
    nameText = new wxTextCtrl(mainPanel, kNameTextId, wxHelper::FromUtf8(model->renameKeyName),
                              wxDefaultPosition, wxSize(200, -1), 0, wxDefaultValidator, "text");

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL, 0);
    row->AddSpacer(10);
    row->Add(nameText, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 0);

    auto* form = new wxBoxSizer(wxVERTICAL);
    form->AddSpacer(30);
    form->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    form->AddSpacer(25);

    FinishLayout(form, nullptr, wxHelper::Localize("label_rename"));
    // Fit comes before Centre so the dialog is centred at its final fitted size rather than its
    // initial one.
    Fit();
    nameText->SetFocus();
    Centre(wxBOTH);
    InitDialog();
}

void RenameKeyView::OnRename(wxCommandEvent&) {
    model->renameKeyName = wxHelper::ToUtf8(nameText->GetValue());
    // The controls are locked before RenameKey goes out, so the text cannot change and the button
    // cannot be pressed again while the rename is processed.
    waiting = true;
    SetEditing(false);
    Observable<Subject>::Notify(Subject::RenameKey);
}

// The dialog does not close itself here; like a successful rename, it only notifies
// CloseRenameKey.
void RenameKeyView::OnCancel(wxCommandEvent&) {
    Observable<Subject>::Notify(Subject::CloseRenameKey);
}

// Any result other than KeyRenamed, such as a refused name, unlocks the form with the typed text
// still in the field so the user can correct it.
void RenameKeyView::OnProcessingFinished() {
    if (model->result == static_cast<std::int32_t>(ProcessingResult::KeyRenamed)) {
        Observable<Subject>::Notify(Subject::CloseRenameKey);
        return;
    }
    waiting = false;
    SetEditing(true);
}

// The title-bar close button is locked along with the buttons and the field, so a waiting dialog
// cannot be dismissed at all.
void RenameKeyView::SetEditing(bool editing) {
    okButton->Enable(editing);
    cancelButton->Enable(editing);
    nameText->Enable(editing);
    EnableCloseButton(editing);
}

}  // namespace vexmor::obpyx
