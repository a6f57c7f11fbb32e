#include "DesktopServices.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/process.h>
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

namespace {

// One running launcher: hears its end in the GUI event loop and deletes itself then.
class LauncherProcess : public wxProcess {
public:
    LauncherProcess(std::shared_ptr<bool> alive, std::function<void(bool)> done)
        : alive_(std::move(alive)), done_(std::move(done)) {}

    void OnTerminate(int, int status) override {
        std::function<void(bool)> done = std::move(done_);
        const bool report = *alive_;
        delete this;
        if (report && done) done(status == 0);
    }

private:
    std::shared_ptr<bool> alive_;
    std::function<void(bool)> done_;
};

}  // namespace

DefaultApplicationLauncher::DefaultApplicationLauncher() : alive_(std::make_shared<bool>(true)) {}

DefaultApplicationLauncher::~DefaultApplicationLauncher() { *alive_ = false; }

void DefaultApplicationLauncher::Launch(const wxString& path, std::function<void(bool)> done) {
    if (path.empty()) {
        if (done) done(false);
        return;
    }
    const wchar_t* const argv[] = {L"xdg-open", path.wc_str(), nullptr};
    auto* process = new LauncherProcess(alive_, done);
    // Asynchronous: the GUI goes on while the launcher runs, which may be as long as the
    // application it started (xdg-open without a desktop environment waits for it).
    if (wxExecute(argv, wxEXEC_ASYNC, process) <= 0) {
        delete process;
        if (done) done(false);
    }
}

wxString WxFileSelector::Select(const wxString& title, const wxString& wildcard, int flags, wxWindow* parent) {
    return wxFileSelector(title, wxString(), wxString(), wxString(), wildcard, flags, parent, -1, -1);
}

}  // namespace vexmor::obpyx
