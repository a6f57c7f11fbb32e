// The desktop services of ControllerServices.h as the program uses them: the wx application
// object, wx message boxes, the C library's exit, notifications through the session's
// notification service, the default application through xdg-open, and the wx file dialog.
#pragma once

#include "ControllerServices.h"

#include <memory>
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
    bool Show(const wxString& title, const wxString& message, long style) override;
};

// Runs "xdg-open" (found through PATH) with the document as its one argument, without a shell,
// and reports its exit status when it ends. Outcomes of launchers still running when this object
// goes are no longer reported.
class DefaultApplicationLauncher : public IDocumentLauncher {
public:
    DefaultApplicationLauncher();
    ~DefaultApplicationLauncher() override;
    DefaultApplicationLauncher(const DefaultApplicationLauncher&) = delete;
    DefaultApplicationLauncher& operator=(const DefaultApplicationLauncher&) = delete;
    void Launch(const wxString& path, std::function<void(bool)> done) override;
    // The desktop's own choice, as the launcher finds it: the type guessed from the name, and
    // the default application the desktop's settings give it.
    std::string TypeWithoutApplication(const wxString& path) override;

private:
    std::shared_ptr<bool> alive_;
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
