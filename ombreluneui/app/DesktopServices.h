// The desktop services of ControllerServices.h as the program uses them: the wx application
// object, wx message boxes, the C library's exit, notifications through the session's
// notification service, the default application through xdg-open, and the wx file dialog.
#pragma once

#include "ControllerServices.h"

#include <vector>

class wxApp;
class wxFileDialog;
class wxMessageDialog;

namespace vexmor::obpyx {

class WxApplication : public IApplication {
public:
    // app is not owned.
    explicit WxApplication(wxApp* app) : app_(app) {}
    wxWindow* GetTopWindow() override;
    void SetTopWindow(wxWindow* window) override;
    void ExitMainLoop() override;
    void SetExitOnFrameDelete(bool exit) override;

private:
    wxApp* app_;
};

class WxMessageBox : public IMessageBox {
public:
    // The box of wxMessageBox, kept track of while it is open.
    void Show(const wxString& message, const wxString& caption, long style, wxWindow* parent) override;
    void CloseAll() override;

private:
    std::vector<wxMessageDialog*> open_;
};

class ProcessExit : public IProcessExit {
public:
    void Exit(int status) override;
};

class DesktopNotifier : public INotifier {
public:
    bool Show(const wxString& title, const wxString& message) override;
};

class DefaultApplicationLauncher : public IDocumentLauncher {
public:
    bool Launch(const wxString& path) override;
};

class WxFileSelector : public IFileSelector {
public:
    // The dialog of wxFileSelector, kept track of while it is open.
    wxString Select(const wxString& title, const wxString& wildcard, int flags, wxWindow* parent) override;
    void CloseAll() override;

private:
    std::vector<wxFileDialog*> open_;
};

}  // namespace vexmor::obpyx
