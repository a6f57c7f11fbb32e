#include "DesktopServices.h"

#include "wxHelper.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/process.h>
#include <wx/utils.h>

#include <gio/gio.h>
#include <glib-object.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vexmor::obpyx {

wxWindow* WxApplication::GetTopWindow() { return app_->GetTopWindow(); }

void WxApplication::SetTopWindow(wxWindow* window) { app_->SetTopWindow(window); }

void WxApplication::ExitMainLoop() { app_->ExitMainLoop(); }

void WxApplication::SetExitOnFrameDelete(bool exit) { app_->SetExitOnFrameDelete(exit); }

namespace {

// Keeps a modal window in a list for as long as it is shown.
template <typename Dialog>
class OpenScope {
public:
    OpenScope(std::vector<Dialog*>& list, Dialog* dialog) : list_(list), dialog_(dialog) { list_.push_back(dialog); }
    ~OpenScope() { list_.erase(std::remove(list_.begin(), list_.end(), dialog_), list_.end()); }
    OpenScope(const OpenScope&) = delete;
    OpenScope& operator=(const OpenScope&) = delete;

private:
    std::vector<Dialog*>& list_;
    Dialog* dialog_;
};

// GTK's answer of a dialog closed by the window manager (GTK_RESPONSE_DELETE_EVENT).
constexpr int kResponseDeleteEvent = -4;

}  // namespace

void WxMessageBox::Show(const wxString& message, const wxString& caption, long style, wxWindow* parent) {
    // As wxMessageBox builds it; the box is its own variable so that CloseAll can reach it.
    wxMessageDialog dialog(parent, message, caption, style);
    OpenScope<wxMessageDialog> scope(open_, &dialog);
    dialog.ShowModal();
}

void WxMessageBox::CloseAll() {
    // The native box runs GTK's dialog loop, which wx's EndModal does not end; the box's
    // "response" signal does, as its close button would. Its widget exists only while it runs.
    for (wxMessageDialog* dialog : open_) {
        if (GtkWidget* widget = dialog->GetHandle()) g_signal_emit_by_name(widget, "response", kResponseDeleteEvent);
    }
}

void ProcessExit::Exit(int status) {
    std::fflush(nullptr);
    std::exit(status);
}

bool DesktopNotifier::Show(const wxString& title, const wxString& message, long style) {
    wxNotificationMessage notification;
    notification.SetTitle(title);
    // Notification servers show the body as markup: escaped, a file name such as "a&b<i>x.txt"
    // is shown as it is.
    notification.SetMessage(wxHelper::EscapeMarkup(message));
    notification.SetParent(nullptr);
    // On GTK, wxICON_ERROR sends the "dialog-error" icon with critical urgency, wxICON_INFORMATION
    // "dialog-information" with low urgency.
    notification.SetFlags(style == wxICON_ERROR ? wxICON_ERROR : wxICON_INFORMATION);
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

std::string DefaultApplicationLauncher::TypeWithoutApplication(const wxString& path) {
    const wxScopedCharBuffer name = path.utf8_str();
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(name.data(), nullptr, 0, &uncertain);
    if (type == nullptr) return std::string();
    std::string missing;
    if (GAppInfo* application = g_app_info_get_default_for_type(type, FALSE)) {
        g_object_unref(application);
    } else {
        gchar* mime = g_content_type_get_mime_type(type);
        missing = mime != nullptr ? mime : type;
        g_free(mime);
    }
    g_free(type);
    return missing;
}

wxString WxFileSelector::Select(const wxString& title, const wxString& wildcard, int flags, wxWindow* parent) {
    // As wxFileSelector builds it (no default folder, name or extension); the dialog is its own
    // variable so that CloseAll can reach it.
    wxFileDialog dialog(parent, title, wxString(), wxString(), wildcard, flags, wxPoint(-1, -1));
    OpenScope<wxFileDialog> scope(open_, &dialog);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
}

void WxFileSelector::CloseAll() {
    for (wxFileDialog* dialog : open_) {
        if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
    }
}

}  // namespace vexmor::obpyx
