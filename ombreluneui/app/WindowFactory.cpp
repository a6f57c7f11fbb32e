/*
 * Builds the real windows for the Controller: each method creates a view with new and returns it
 * in a BuiltWindow, both as the wx window and as the observer list that sends its Subjects. The
 * views are given the Model and, for dialogs, the parent passed in.
 */
#include "WindowFactory.h"

#include "AboutView.h"
#include "CreateKeyView.h"
#include "CryptView.h"
#include "KeyListView.h"
#include "RenameKeyView.h"

#include <stdexcept>

namespace vexmor::obpyx {
namespace {

// The view type must derive from both wxDialog and Observable<Subject>, since the same pointer
// fills both fields.
template <typename Dialog>
BuiltWindow<wxDialog> Built(Dialog* dialog) {
    BuiltWindow<wxDialog> built;
    built.window = dialog;
    built.observable = dialog;
    return built;
}

}  // namespace

BuiltWindow<wxFrame> WindowFactory::CreateMainWindow(Model* model) {
    auto* view = new CryptView(model);
    BuiltWindow<wxFrame> built;
    built.window = view;
    built.observable = view;
    return built;
}

// Only windows built by CreateMainWindow come here.
void WindowFactory::UpdateMainWindow(wxFrame* window) { static_cast<CryptView*>(window)->UpdateView(); }

// Like UpdateMainWindow, this casts to CryptView, so it takes only frames built by
// CreateMainWindow.
void WindowFactory::ShowProgress(wxFrame* window, float fraction) {
    static_cast<CryptView*>(window)->ReportProgress(fraction);
}

BuiltWindow<wxDialog> WindowFactory::CreateDialog(DialogKind kind, wxWindow* parent, Model* model) {
    switch (kind) {
    case DialogKind::About: return Built(new AboutView(parent, model));
    case DialogKind::CreateKey: return Built(new CreateKeyView(parent, model));
    case DialogKind::KeyList: return Built(new KeyListView(parent, model));
    case DialogKind::RenameKey: return Built(new RenameKeyView(parent, model));
    }
    // Reached only by a DialogKind value outside the four listed cases, such as a cast integer.
    throw std::logic_error("unknown dialog");
}

}  // namespace vexmor::obpyx
