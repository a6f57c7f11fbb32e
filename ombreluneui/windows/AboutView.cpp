#include "AboutView.h"

#include "DialogChrome.h"
#include "ErrorReason.h"
#include "Model.h"
#include "wxHelper.h"
#include "wxImagePanel.h"
#include "wxTransparentText.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <unistd.h>

#include <cerrno>

namespace vexmor::obpyx {

const char* const AboutView::kCopyrightYears = "2024-2026";

wxIMPLEMENT_CLASS(AboutView, wxDialog);

// The base dialog's own OK handler never runs, because OnOk handles wxID_OK without skipping the
// event.
wxBEGIN_EVENT_TABLE(AboutView, wxDialog)
    EVT_BUTTON(wxID_OK, AboutView::OnOk)
    EVT_HYPERLINK(AboutView::ID_LICENSE_AGREEMENT, AboutView::OnLink)
    EVT_HYPERLINK(AboutView::ID_THIRD_PARTY_LICENSES, AboutView::OnLink)
    EVT_SYS_COLOUR_CHANGED(AboutView::OnSysColourChanged)
wxEND_EVENT_TABLE()

namespace {

// Normal and visited links share one colour, so a link that has been followed looks the same as
// before. The hover colour marks the link under the pointer.
wxHyperlinkCtrl* MakeLink(wxWindow* parent, wxWindowID id, const wxString& label, const wxString& url) {
    auto* link = new wxHyperlinkCtrl(parent, id, label, url, wxDefaultPosition, wxDefaultSize,
                                     wxHL_DEFAULT_STYLE, "hyperlink");
    link->SetNormalColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INACTIVECAPTIONTEXT));
    link->SetVisitedColour(wxSystemSettings::GetColour(wxSYS_COLOUR_INACTIVECAPTIONTEXT));
    link->SetHoverColour(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT));
    return link;
}

}  // namespace

// programName is set in the initializer list, ahead of Create, so the localized title can be
// formatted with it.
AboutView::AboutView(wxWindow* parent, Model* model)
    : programName(wxHelper::FromUtf8(model->GetProgramName())) {
    Create(parent, wxID_ANY, wxString::Format(wxHelper::Localize("about_title"), programName),
           wxDefaultPosition, wxDefaultSize, wxCAPTION | wxCLOSE_BOX, "dialog");

    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL | wxBORDER_NONE, "panel");

    // Header band with the program name in bold white.
    const DialogChrome::HeaderBand header = DialogChrome::CreateHeaderBand(panel, programName, true);

    // The four version parts come from build-time macros and are filled into the localized
    // "version" format.
    auto* version = new wxStaticText(
        panel, wxID_ANY,
        wxString::Format(wxHelper::Localize("version"), OMBRELUNE_VERSION_MAJOR,
                         OMBRELUNE_VERSION_MINOR, OMBRELUNE_VERSION_PATCH, OMBRELUNE_VERSION_TWEAK),
        wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL, "staticText");
    auto* copyright = new wxStaticText(
        panel, wxID_ANY, wxString::Format(wxHelper::Localize("copyright"), kCopyrightYears),
        wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL, "staticText");

    wxHyperlinkCtrl* website = MakeLink(panel, wxID_ANY, wxHelper::Localize("label_company_homepage"),
                                        wxHelper::Localize("about_link"));
    // Only the two document links get their own ids, so OnLink handles them and never the web-site
    // link.
    wxHyperlinkCtrl* agreement =
        MakeLink(panel, ID_LICENSE_AGREEMENT, wxHelper::Localize("label_license_agreement"),
                 wxHelper::GetDocumentPath("file_eula", true));
    wxHyperlinkCtrl* licenses =
        MakeLink(panel, ID_THIRD_PARTY_LICENSES, wxHelper::Localize("lable_third_party_licenses"),
                 wxHelper::GetDocumentPath("License.txt", false));

    auto* ok = new wxButton(panel, wxID_OK, wxHelper::Localize("ok"), wxDefaultPosition,
                            wxSize(80, 25), 0, wxDefaultValidator, "button");

    auto* content = new wxBoxSizer(wxVERTICAL);
    content->AddSpacer(10);
    content->Add(version, 1, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 5);
    content->Add(copyright, 1, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT, 5);
    content->AddSpacer(10);
    const int linkFlags = wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM;
    content->Add(website, 0, linkFlags, 5);
    content->Add(agreement, 0, linkFlags, 5);
    content->Add(licenses, 0, linkFlags, 5);
    content->AddSpacer(15);
    content->Add(ok, 1, wxALIGN_CENTER_HORIZONTAL | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    auto* panelSizer = new wxBoxSizer(wxVERTICAL);
    panelSizer->Add(header.sizer, 0, wxEXPAND | wxALL, 0);
    panelSizer->Add(content, 0, wxEXPAND | wxALL, 0);
    panel->SetSizer(panelSizer);

    auto* dialogSizer = new wxBoxSizer(wxHORIZONTAL);
    dialogSizer->Add(panel, 1, wxEXPAND | wxALL, 0);
    SetSizer(dialogSizer);

    // Fit sizes the dialog to its sizers before Centre, so it is centred at its final size.
    Fit();
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    Centre(wxBOTH);
    // OK starts with the focus, so a key press acts on it at once.
    ok->SetFocus();
    InitDialog();
}

AboutView::~AboutView() = default;

// The dialog is not closed here; whoever observes CloseAbout must close it, or OK does nothing
// visible.
void AboutView::OnOk(wxCommandEvent&) {
    Notify(Subject::CloseAbout);
}

// The event is handled and not skipped, so the hyperlink control does not also try to open the URL
// on its own.
void AboutView::OnLink(wxHyperlinkEvent& event) {
    // The documents lie below /usr/share/doc, which systems that leave out documentation drop,
    // and the default application opens them in a process of its own, which reports nothing
    // back: a document that is not there, or that no program could be started for, is told
    // here, with its path and the reason. The dialog stays open either way.
    const wxString document = event.GetURL();
    wxString reason;
    // errno is read straight after access fails, before any other call can overwrite it.
    if (::access(document.fn_str(), R_OK) != 0)
        reason = wxHelper::FromUtf8(ErrorReason(errno));
    else if (!wxLaunchDefaultApplication(document, 0))
        reason = wxHelper::Localize("about_no_program");
    // An empty reason means the document was readable and a program was started, so nothing is
    // shown.
    if (reason.empty()) return;
    wxMessageBox(wxString::Format(wxHelper::Localize("about_document_error"), document, reason), programName,
                 wxOK | wxICON_ERROR, this);
}

// The event is skipped after the repaint so the base class and the child windows see the change
// too.
void AboutView::OnSysColourChanged(wxSysColourChangedEvent& event) {
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    Refresh();
    event.Skip();
}

}  // namespace vexmor::obpyx
