/*
 * Runs the dialog that creates a key: a name field, a passphrase field, a check box that shows the
 * passphrase, and a progress gauge that stays hidden until creation starts. OnCreate stores both
 * texts in the model, locks the form, shows the gauge and sends CreateKey. OnProcessingFinished
 * reverses all of that, so it must be called once the work ends, or the form stays locked.
 * OnTextChanged keeps the name within the core's UTF-16 limit and enables the create button only
 * while both texts are non-empty. OnShowPassword rebuilds the passphrase row, because the password
 * style is fixed when a text control is made.
 */
#include "CreateKeyView.h"

#include "DialogChrome.h"
#include "Model.h"
#include "Rules.h"
#include "wxHelper.h"
#include "wxImagePanel.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

namespace vexmor::obpyx {

namespace {

// The event table routes by these ids, and OnTextChanged uses them to tell the two texts apart.
enum : int {
    kNameTextId = 0,
    kPasswordTextId = 1,
    kShowCheckBoxId = 2,
    kGaugeId = 3,
};

// Length of text in UTF-16 code units, as the core counts a name: a character outside the Basic
// Multilingual Plane takes two.
int Utf16Units(const wxString& text) {
    // For example, "a" followed by U+1F600 counts as 1 + 2 = 3 units.
    int units = 0;
    for (wxUniChar c : text) units += c.GetValue() > 0xFFFF ? 2 : 1;
    return units;
}

}  // namespace

wxIMPLEMENT_CLASS(CreateKeyView, KeyFormDialog);

wxBEGIN_EVENT_TABLE(CreateKeyView, KeyFormDialog)
    EVT_BUTTON(wxID_OK, CreateKeyView::OnCreate)
    EVT_BUTTON(wxID_CANCEL, CreateKeyView::OnCancel)
    EVT_CHECKBOX(kShowCheckBoxId, CreateKeyView::OnShowPassword)
    EVT_TEXT(kNameTextId, CreateKeyView::OnTextChanged)
    EVT_TEXT(kPasswordTextId, CreateKeyView::OnTextChanged)
wxEND_EVENT_TABLE()

int CreateKeyView::MaxNameUnits() {
    // The bound the core puts on a derived name, as the application library's rules state it.
    return MaxKeyNameUnits();
}

CreateKeyView::CreateKeyView(wxWindow* parent, Model* model)
    : KeyFormDialog(parent, model, wxHelper::Localize("create_new_key_title")) {
    auto* nameLabel = new wxStaticText(mainPanel, wxID_ANY, wxHelper::Localize("label_keyname"),
                                       wxDefaultPosition, wxSize(100, -1), 0, "staticText");
    DialogChrome::KeepWholeLabel(nameLabel, 100);
    nameText = new wxTextCtrl(mainPanel, kNameTextId, wxEmptyString, wxDefaultPosition,
                              wxSize(200, -1), 0, wxDefaultValidator, "text");

    passwordLabel = new wxStaticText(mainPanel, wxID_ANY,
                                     wxHelper::Localize("crypt_passphrase_label"),
                                     wxDefaultPosition, wxSize(100, -1), 0, "staticText");
    DialogChrome::KeepWholeLabel(passwordLabel, 100);
    passwordText = new wxTextCtrl(mainPanel, kPasswordTextId, wxEmptyString, wxDefaultPosition,
                                  wxSize(200, -1), wxTE_PASSWORD, wxDefaultValidator, "text");

    // Pulse puts the gauge in indeterminate mode, so its range of 1000 is never used as a measure.
    gauge = new wxGauge(mainPanel, kGaugeId, 1000, wxDefaultPosition, wxSize(100, 4),
                        wxGA_HORIZONTAL, wxDefaultValidator, "gauge");
    gauge->Pulse();

    auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(nameLabel, 0, wxALIGN_CENTER_VERTICAL, 0);
    nameRow->Add(nameText, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 10);
    auto* passwordRow = new wxBoxSizer(wxHORIZONTAL);
    passwordRow->Add(passwordLabel, 0, wxALIGN_CENTER_VERTICAL, 0);
    passwordRow->Add(passwordText, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 10);

    showCheckBox = new wxCheckBox(mainPanel, kShowCheckBoxId, wxHelper::Localize("crypt_show_label"),
                                  wxDefaultPosition, wxSize(320, -1), 0, wxDefaultValidator, "check");
    auto* checkRow = new wxBoxSizer(wxHORIZONTAL);
    checkRow->AddSpacer(110);
    checkRow->Add(showCheckBox, 0, 0, 0);

    auto* gaugeRow = new wxBoxSizer(wxHORIZONTAL);
    // The gauge's space stays reserved while it is hidden, so showing it in OnCreate does not
    // change the layout around it.
    gaugeRow->Add(gauge, 1, wxEXPAND | wxLEFT | wxRIGHT | wxRESERVE_SPACE_EVEN_IF_HIDDEN, 0);

    auto* form = new wxBoxSizer(wxVERTICAL);
    form->AddSpacer(30);
    form->Add(nameRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    form->AddSpacer(20);
    form->Add(passwordRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    form->AddSpacer(10);
    form->Add(checkRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
    form->AddSpacer(25);

    FinishLayout(form, gaugeRow, wxHelper::Localize("label_create"));
    // Both texts start empty, so creation is off until OnTextChanged sees both filled.
    okButton->Enable(false);
    nameText->SetFocus();
    // The text control counts characters; OnTextChanged holds the name to the cap in UTF-16
    // code units, which is what the core counts.
    maxNameUnits = MaxNameUnits();
    // Every character takes at least one unit, so this character limit never refuses a name that
    // the unit cap allows.
    nameText->SetMaxLength(maxNameUnits);
    gauge->Hide();
    GetSizer()->Layout();
    Fit();
    Centre(wxBOTH);
    InitDialog();
}

// Both texts are copied into the model before CreateKey is sent, so they are in place when the
// observers handle it.
void CreateKeyView::OnCreate(wxCommandEvent&) {
    model->newKeyName = wxHelper::ToUtf8(nameText->GetValue());
    model->newKeyPassphrase = wxHelper::ToUtf8(passwordText->GetValue());
    waiting = true;
    SetEditing(false);
    gauge->Show();
    Fit();
    // The close box is turned off along with Cancel, so the dialog cannot be dismissed while a key
    // is being made.
    EnableCloseButton(false);
    Layout();
    Observable<Subject>::Notify(Subject::CreateKey);
}

// The dialog is not ended here; closing it is left to the observers of CloseCreateKey.
void CreateKeyView::OnCancel(wxCommandEvent&) {
    Observable<Subject>::Notify(Subject::CloseCreateKey);
}

// Freeze keeps the swap of the two controls from being drawn halfway.
void CreateKeyView::OnShowPassword(wxCommandEvent&) {
    // A text control's password style cannot be switched in place: label and text are built
    // anew with the same id, text and place.
    Freeze();
    wxSizer* row = passwordText->GetContainingSizer();

    auto* newLabel = new wxStaticText(passwordLabel->GetParent(), passwordLabel->GetId(),
                                      passwordLabel->GetLabel(), passwordLabel->GetPosition(),
                                      passwordLabel->GetSize(), 0, "staticText");
    // The new text keeps kPasswordTextId, so its changes still reach OnTextChanged.
    auto* newText = new wxTextCtrl(passwordText->GetParent(), passwordText->GetId(),
                                   passwordText->GetValue(), passwordText->GetPosition(),
                                   passwordText->GetSize(),
                                   showCheckBox->IsChecked() ? 0 : wxTE_PASSWORD,
                                   wxDefaultValidator, "text");
    // Each control is replaced only in its own row, not in nested sizers, and is destroyed only
    // afterwards, so the sizer never points at a destroyed window.
    row->Replace(passwordLabel, newLabel, false);
    row->Replace(passwordText, newText, false);
    passwordLabel->Destroy();
    passwordText->Destroy();
    passwordLabel = newLabel;
    passwordText = newText;
    row->Layout();

    // New windows go to the end of the tab order, so the order name, label, passphrase, check box
    // is set again.
    passwordLabel->MoveAfterInTabOrder(nameText);
    passwordText->MoveAfterInTabOrder(passwordLabel);
    showCheckBox->MoveAfterInTabOrder(passwordText);
    Thaw();
}

void CreateKeyView::OnTextChanged(wxCommandEvent& event) {
    // This returns while any of the three controls does not exist yet.
    if (!nameText || !passwordText || !okButton) return;
    if (event.GetId() == kNameTextId) {
        const wxString value = nameText->GetValue();
        if (Utf16Units(value) > maxNameUnits) {
            // Refuse the whole change, as the text control does at its own limit.
            const long grown = static_cast<long>(value.length()) - static_cast<long>(acceptedName.length());
            // For example, with "abc" accepted, pasting two characters at position 1 gives a
            // length of 5 and a caret at 3. grown is 2, so the caret goes back to 1, where the
            // paste began.
            const long caret = std::clamp(nameText->GetInsertionPoint() - std::max(grown, 0L), 0L,
                                          static_cast<long>(acceptedName.length()));
            // ChangeValue sends no text event, so restoring the name does not call this handler
            // again.
            nameText->ChangeValue(acceptedName);
            nameText->SetInsertionPoint(caret);
        } else {
            acceptedName = value;
        }
    }
    okButton->Enable(!nameText->IsEmpty() && !passwordText->IsEmpty());
}

// This undoes OnCreate's locking, in the same steps in reverse order.
void CreateKeyView::OnProcessingFinished() {
    waiting = false;
    gauge->Hide();
    Fit();
    SetEditing(true);
    EnableCloseButton(true);
}

void CreateKeyView::SetEditing(bool editing) {
    // Back in editing the create button follows the texts, which the wait left unchanged.
    okButton->Enable(editing && !nameText->IsEmpty() && !passwordText->IsEmpty());
    // Cancel and all three inputs follow editing. The create button also needs both texts.
    cancelButton->Enable(editing);
    nameText->Enable(editing);
    passwordText->Enable(editing);
    showCheckBox->Enable(editing);
}

}  // namespace vexmor::obpyx
