// Builds the program's real windows for the Controller: the main window CryptView and the four
// modal dialogs.
#pragma once

#include "ControllerServices.h"

namespace vexmor::obpyx {

class WindowFactory : public IWindowFactory {
public:
    BuiltWindow<wxFrame> CreateMainWindow(Model* model) override;
    void UpdateMainWindow(wxFrame* window) override;
    void ShowProgress(wxFrame* window, float fraction) override;
    BuiltWindow<wxDialog> CreateDialog(DialogKind kind, wxWindow* parent, Model* model) override;
};

}  // namespace vexmor::obpyx
