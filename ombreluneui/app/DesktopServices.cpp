#include "DesktopServices.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>

namespace vexmor::obpyx {

wxWindow* WxApplication::GetTopWindow() { return app_->GetTopWindow(); }

void WxApplication::SetTopWindow(wxWindow* window) { app_->SetTopWindow(window); }

void WxApplication::ExitMainLoop() { app_->ExitMainLoop(); }

void WxApplication::SetExitOnFrameDelete(bool exit) { app_->SetExitOnFrameDelete(exit); }

void WxMessageBox::Show(const wxString& message, const wxString& caption, long style, wxWindow* parent) {
    wxMessageBox(message, caption, style, parent, -1, -1);
}

void ProcessExit::Exit(int status) {
    std::fflush(nullptr);
    std::exit(status);
}

bool DesktopNotifier::Show(const wxString& title, const wxString& message) {
    wxNotificationMessage notification;
    notification.SetTitle(title);
    notification.SetMessage(message);
    notification.SetParent(nullptr);
    notification.SetFlags(wxICON_INFORMATION);
    return notification.Show(wxNotificationMessage::Timeout_Auto);
}

bool DefaultApplicationLauncher::Launch(const wxString& path) { return wxLaunchDefaultApplication(path, 0); }

wxString WxFileSelector::Select(const wxString& title, const wxString& wildcard, int flags, wxWindow* parent) {
    return wxFileSelector(title, wxString(), wxString(), wxString(), wildcard, flags, parent, -1, -1);
}

}  // namespace vexmor::obpyx
