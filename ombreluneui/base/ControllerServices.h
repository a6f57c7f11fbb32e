// The desktop services the Controller works through: the application object's event loop and top
// window, message boxes, the process exit of a critical message, desktop notifications, the
// desktop's default application, the file dialog, the construction of the windows, the
// single-instance lock and the 'open file' channel. The
// program uses the implementations in DesktopServices.h and WindowFactory.h; tests put small
// recording stand-ins in their place for what must not run in a test (a box waiting for an
// answer, the end of the process, another program).
#pragma once

#include "IInstanceLock.h"
#include "IOpenFileChannelFactory.h"
#include "Observable.h"
#include "Subject.h"

#include <wx/string.h>

#include <functional>
#include <string>

class wxDialog;
class wxFrame;
class wxWindow;

namespace vexmor::obpyx {

class Model;

// The application object as the Controller needs it.
class IApplication {
public:
    virtual wxWindow* GetTopWindow() = 0;
    virtual void SetTopWindow(wxWindow* window) = 0;
    // Asks the main event loop to end.
    virtual void ExitMainLoop() = 0;
    // Whether destroying the last top-level window ends the program.
    virtual void SetExitOnFrameDelete(bool exit) = 0;
    virtual ~IApplication() = default;
};

// Modal message boxes with the default OK button.
class IMessageBox {
public:
    // style is wxICON_ERROR or wxICON_INFORMATION; parent may be null. Returns when the box is
    // closed.
    virtual void Show(const wxString& message, const wxString& caption, long style, wxWindow* parent) = 0;
    // Closes every box that is open (as its close button would), so that each Show returns.
    virtual void CloseAll() {}
    virtual ~IMessageBox() = default;
};

// Ends the process at once, without the application object's clean-up.
class IProcessExit {
public:
    virtual void Exit(int status) = 0;
    virtual ~IProcessExit() = default;
};

// Desktop notifications (the session's notification service).
class INotifier {
public:
    // message is plain text (shown as it stands, whatever characters it holds); style is
    // wxICON_ERROR for a failure (error icon, critical urgency) or wxICON_INFORMATION. False when
    // no notification could be shown.
    virtual bool Show(const wxString& title, const wxString& message, long style) = 0;
    virtual ~INotifier() = default;
};

// The desktop's default application for a document.
class IDocumentLauncher {
public:
    // Starts the launcher for path and returns at once, without waiting for it. done is called
    // later, on the GUI thread, with the launcher's outcome: true when it ended successfully,
    // false when it could not be started or ended with a failure (no application for the
    // document, say). A launcher may only end when the application it started ends.
    virtual void Launch(const wxString& path, std::function<void(bool)> done) = 0;
    // The type of the document at path (a MIME type) when the desktop has no application set to
    // open documents of that type; "" when it has one, or when that cannot be told.
    virtual std::string TypeWithoutApplication(const wxString& /*path*/) { return std::string(); }
    virtual ~IDocumentLauncher() = default;
};

// The file dialog.
class IFileSelector {
public:
    // The chosen path, "" when the dialog was cancelled.
    virtual wxString Select(const wxString& title, const wxString& wildcard, int flags, wxWindow* parent) = 0;
    // Cancels an open file dialog, so that Select returns "".
    virtual void CloseAll() {}
    virtual ~IFileSelector() = default;
};

// A window the factory built: the wx window and the list of observers through which it sends
// its Subjects. Both point into the same object.
template <typename Window>
struct BuiltWindow {
    Window* window = nullptr;
    Observable<Subject>* observable = nullptr;
};

enum class DialogKind { About, CreateKey, KeyList, RenameKey };

// Builds the program's windows.
class IWindowFactory {
public:
    // The main window, without parent; it observes the Model itself.
    virtual BuiltWindow<wxFrame> CreateMainWindow(Model* model) = 0;
    // Shows the Model's current state in a main window built here.
    virtual void UpdateMainWindow(wxFrame* window) = 0;
    // Hands the completed fraction (0 to 1) of the running decryption to the progress display
    // of a main window built here. GUI thread only.
    virtual void ShowProgress(wxFrame* window, float fraction) = 0;
    // One of the modal dialogs, with parent (may be null).
    virtual BuiltWindow<wxDialog> CreateDialog(DialogKind kind, wxWindow* parent, Model* model) = 0;
    virtual ~IWindowFactory() = default;
};

// Everything above in one bundle for the Controller's constructor; nothing is owned.
struct ControllerServices {
    IApplication* application = nullptr;
    IMessageBox* messageBox = nullptr;
    IProcessExit* processExit = nullptr;
    INotifier* notifier = nullptr;
    IDocumentLauncher* launcher = nullptr;
    IFileSelector* fileSelector = nullptr;
    IWindowFactory* windows = nullptr;
    IInstanceLock* instanceLock = nullptr;
    IOpenFileChannelFactory* channel = nullptr;
};

}  // namespace vexmor::obpyx
