// The modal About dialog: the red header with the program's name, the version and copyright
// lines, links to the maker's web site, the licence agreement and the licences of the libraries
// used, and an OK button. OK, Escape and the title-bar close box all send CloseAbout to the
// observers; the observer (the Controller) ends the modal loop and destroys the dialog. A document
// link whose file is missing or unreadable, or for which no program could be started, is told
// in a message box naming the file and the reason.
#pragma once

#include "Observable.h"
#include "Subject.h"

#include <wx/dialog.h>
#include <wx/hyperlink.h>

namespace vexmor::obpyx {

class Model;

class AboutView : public wxDialog, public Observable<Subject> {
public:
    // Window ids of the two document links; the web-site link has none of its own.
    enum : int {
        ID_LICENSE_AGREEMENT = 100,
        ID_THIRD_PARTY_LICENSES = 101,
    };

    // Builds the dialog as a child of parent; model (not owned) gives the program's display name.
    AboutView(wxWindow* parent, Model* model);
    ~AboutView() override;
    AboutView(const AboutView&) = delete;
    AboutView& operator=(const AboutView&) = delete;

    // The years that the copyright line names.
    static const char* const kCopyrightYears;

private:
    void OnOk(wxCommandEvent& event);
    void OnLink(wxHyperlinkEvent& event);
    void OnSysColourChanged(wxSysColourChangedEvent& event);

    // The program's display name, the caption of the message that a document cannot be opened.
    const wxString programName;

    wxDECLARE_CLASS(AboutView);
    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
