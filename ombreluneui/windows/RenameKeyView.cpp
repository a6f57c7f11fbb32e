#include "RenameKeyView.h"

#include "DialogChrome.h"
#include "Model.h"
#include "wxHelper.h"
#include "wxImagePanel.h"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace vexmor::obpyx {

namespace {

constexpr int kNameTextId = 0;

}  // namespace

wxIMPLEMENT_CLASS(RenameKeyView, wxDialog);

wxBEGIN_EVENT_TABLE(RenameKeyView, wxDialog)
    EVT_BUTTON(wxID_OK, RenameKeyView::OnRename)
    EVT_BUTTON(wxID_CANCEL, RenameKeyView::OnCancel)
    EVT_SYS_COLOUR_CHANGED(RenameKeyView::OnSysColourChanged)
    EVT_CLOSE(RenameKeyView::OnCloseWindow)
wxEND_EVENT_TABLE()

RenameKeyView::RenameKeyView(wxWindow* parent, Model* model) : model(model) {
    Create(parent, wxID_ANY, wxHelper::FromUtf8(model->GetProgramName()), wxDefaultPosition,
           wxDefaultSize, wxCAPTION | wxCLOSE_BOX, "dialog");
    model->AddObserver(this);

    auto* mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                  wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    const DialogChrome::HeaderBand header =
        DialogChrome::CreateHeaderBand(mainPanel, wxHelper::Localize("label_rename_key"));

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

    separatorLine = DialogChrome::CreateSeparatorLine(mainPanel);
    auto* lineSizer = new wxBoxSizer(wxVERTICAL);
    lineSizer->Add(separatorLine, 0, wxEXPAND | wxALL, 0);

    const DialogChrome::ButtonBar bar = DialogChrome::CreateButtonBar(
        mainPanel, wxHelper::Localize("label_rename"), wxHelper::Localize("cancel"));
    buttonBar = bar.panel;
    renameButton = bar.okButton;
    cancelButton = bar.cancelButton;
    renameButton->SetDefault();

    auto* mainSizer = new wxBoxSizer(wxVERTICAL);
    mainSizer->Add(header.sizer, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(form, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(lineSizer, 0, wxEXPAND | wxALL, 0);
    mainSizer->Add(buttonBar, 0, wxEXPAND | wxALL, 0);
    mainPanel->SetSizer(mainSizer);

    auto* dialogSizer = new wxBoxSizer(wxHORIZONTAL);
    dialogSizer->Add(mainPanel, 1, wxEXPAND | wxALL, 0);
    SetSizer(dialogSizer);

    Fit();
    DialogChrome::DisableDecorations(header.imagePanel, separatorLine);
    ApplyColours();
    nameText->SetFocus();
    Centre(wxBOTH);
    InitDialog();
}

RenameKeyView::~RenameKeyView() {
    model->RemoveObserver(this);
}

void RenameKeyView::Notify(Subject subject, const std::vector<std::string>&) {
    if (subject == Subject::ProcessingFinished) OnProcessingFinished();
}

void RenameKeyView::OnRename(wxCommandEvent&) {
    model->renameKeyName = wxHelper::ToUtf8(nameText->GetValue());
    waiting = true;
    SetEditing(false);
    Observable<Subject>::Notify(Subject::RenameKey);
}

void RenameKeyView::OnCancel(wxCommandEvent&) {
    Observable<Subject>::Notify(Subject::CloseRenameKey);
}

void RenameKeyView::OnCloseWindow(wxCloseEvent& event) {
    // Refused while the rename runs.
    DialogChrome::CloseUnlessWaiting(event, waiting);
}

void RenameKeyView::OnProcessingFinished() {
    if (model->result == static_cast<std::int32_t>(ProcessingResult::KeyRenamed)) {
        Observable<Subject>::Notify(Subject::CloseRenameKey);
        return;
    }
    waiting = false;
    SetEditing(true);
}

void RenameKeyView::SetEditing(bool editing) {
    renameButton->Enable(editing);
    cancelButton->Enable(editing);
    nameText->Enable(editing);
    EnableCloseButton(editing);
}

void RenameKeyView::OnSysColourChanged(wxSysColourChangedEvent& event) {
    ApplyColours();
    event.Skip();
}

void RenameKeyView::ApplyColours() {
    DialogChrome::ApplyColourRule(this, buttonBar, separatorLine);
}

}  // namespace vexmor::obpyx
