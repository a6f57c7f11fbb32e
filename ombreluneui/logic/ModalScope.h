// Two helpers of the Controller's windows and message boxes, used by the files that open them.
#pragma once

#include <wx/splash.h>
#include <wx/window.h>

namespace vexmor::obpyx {

// Counts an open message box or modal dialog for as long as it is shown.
class ModalScope {
public:
    explicit ModalScope(int& depth) : depth_(depth) { ++depth_; }
    ~ModalScope() { --depth_; }
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

private:
    int& depth_;
};

// The top window as a parent for a new box or dialog: a window that is hidden (a main window
// on its way out, the splash screen) would take the box down with it, so none is used then.
inline wxWindow* UsableParent(wxWindow* window) {
    if (window && (!window->IsShown() || window->IsBeingDeleted())) return nullptr;
    if (window && window->IsKindOf(wxCLASSINFO(wxSplashScreen))) return nullptr;
    return window;
}

}  // namespace vexmor::obpyx
