// Entry of the in-process window tests: a wx application whose event loop runs the GoogleTest
// suite, so that windows, timers and queued events behave as in the program. A failed wx
// assertion fails the running test instead of opening a modal box that would hang the run.
#include "ui_test_support.h"

#include "Localizer.h"
#include "ob_botan.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <cstdio>

namespace vexmor::obpyx::test {

void PumpEvents(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (wxTheApp) {
            wxTheApp->ProcessPendingEvents();
            wxYield();
        }
        wxMilliSleep(5);
    } while (std::chrono::steady_clock::now() < end);
}

}  // namespace vexmor::obpyx::test

namespace {

class TestApp : public wxApp {
public:
    bool OnInit() override {
        vexmor::obpyx::InitLocalizer();
        ob_register_botan_providers();
        wxInitAllImageHandlers();
        // wx's own error messages go to standard error: its default target would show them in a
        // modal box at the next idle time, which nobody answers in a test run.
        delete wxLog::SetActiveTarget(new wxLogStderr);
        SetExitOnFrameDelete(false);
        CallAfter([this] {
            result_ = RUN_ALL_TESTS();
            ExitMainLoop();
        });
        return true;
    }
    int OnExit() override { return wxApp::OnExit(); }
    int Result() const { return result_; }

private:
    int result_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(vexmor::obpyx::test::FailTestOnAssert);
    auto* app = new TestApp;
    wxApp::SetInstance(app);
    wxEntryStart(argc, argv);
    int result = 1;
    if (app->CallOnInit()) {
        app->OnRun();
        result = app->Result();
    }
    app->OnExit();
    wxEntryCleanup();
    std::fflush(stdout);
    return result;
}
