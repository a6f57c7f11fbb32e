#include "DialogChrome.h"

#include "wxHelper.h"
#include "wxImagePanel.h"
#include "wxTransparentText.h"

#include <wx/settings.h>
#include <wx/stattext.h>

#include <algorithm>

namespace vexmor::obpyx::DialogChrome {

wxColour HeaderColour() {
    return wxColour(200, 16, 46, 255);
}

HeaderBand CreateHeaderBand(wxWindow* mainPanel, const wxString& title, bool boldTitle) {
    HeaderBand band;
    band.imagePanel = new wxImagePanel(mainPanel, wxHelper::GetHeaderImage(), wxSize(300, 60), TopRight);
    band.imagePanel->SetBackgroundColour(HeaderColour());

    band.title = new wxTransparentText(band.imagePanel, wxID_ANY, title, wxPoint(12, 20),
                                       wxSize(250, 20), wxALIGN_CENTRE_HORIZONTAL, "staticText");
    wxFont font = band.title->GetFont();
    font.SetPointSize(font.GetPointSize() + 2);
    if (boldTitle) font.SetWeight(wxFONTWEIGHT_BOLD);
    band.title->SetFont(font);
    band.title->SetForegroundColour(*wxWHITE);

    band.sizer = new wxBoxSizer(wxHORIZONTAL);
    band.sizer->Add(band.imagePanel, 1, wxEXPAND | wxRIGHT, 0);
    return band;
}

wxPanel* CreateSeparatorLine(wxWindow* mainPanel) {
    auto* line = new wxPanel(mainPanel, wxID_ANY, wxDefaultPosition, wxSize(450, 1),
                             wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    line->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
    return line;
}

ButtonBar CreateButtonBar(wxWindow* mainPanel, const wxString& okLabel, const wxString& cancelLabel) {
    ButtonBar bar;
    bar.panel = new wxPanel(mainPanel, wxID_ANY, wxDefaultPosition, wxSize(450, 49),
                            wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    bar.panel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    // As high as its buttons with their margins need: 49 pixels at the usual font.
    bar.panel->SetMinSize(wxSize(450, -1));
    bar.okButton = new wxButton(bar.panel, wxID_OK, okLabel, wxDefaultPosition, wxSize(100, 25), 0,
                                wxDefaultValidator, "button");
    bar.cancelButton = new wxButton(bar.panel, wxID_CANCEL, cancelLabel, wxDefaultPosition,
                                    wxSize(100, 25), 0, wxDefaultValidator, "button");
    SizeButtonToText(bar.okButton, wxSize(100, 25));
    SizeButtonToText(bar.cancelButton, wxSize(100, 25));

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer(1);
    row->Add(bar.okButton, 0, wxTOP | wxBOTTOM, 12);
    row->AddSpacer(10);
    row->Add(bar.cancelButton, 0, wxRIGHT | wxTOP | wxBOTTOM, 12);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(row, 0, wxEXPAND, 0);
    bar.panel->SetSizer(sizer);
    return bar;
}

void ApplyColourRule(wxWindow* dialog, wxWindow* buttonBar, wxWindow* separatorLine) {
    if (dialog) {
        dialog->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
        dialog->Refresh();
    }
    if (buttonBar) {
        buttonBar->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
        buttonBar->Refresh();
    }
    if (separatorLine) {
        separatorLine->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
        separatorLine->Refresh();
    }
}

void DisableDecorations(wxWindow* imagePanel, wxWindow* separatorLine) {
    if (imagePanel) imagePanel->Enable(false);
    if (separatorLine) separatorLine->Enable(false);
}

void KeepWholeLabel(wxStaticText* label, int width) {
    label->SetMinSize(wxSize(std::max(width, label->GetBestSize().GetWidth()), -1));
}

void SizeButtonToText(wxButton* button, const wxSize& least) {
    // The best size follows the label and the font; the size given at construction is only the
    // least one.
    button->SetMinSize(least);
    button->InvalidateBestSize();
    const wxSize best = button->GetBestSize();
    button->SetMinSize(wxSize(std::max(least.GetWidth(), best.GetWidth()), std::max(least.GetHeight(), best.GetHeight())));
}

void CloseUnlessWaiting(wxCloseEvent& event, bool waiting) {
    if (waiting && event.CanVeto()) {
        event.Veto();
        return;
    }
    event.Skip();
}

}  // namespace vexmor::obpyx::DialogChrome
