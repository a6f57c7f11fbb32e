// Entry of the desktop tests that need no display: wx's base library is initialised for its
// events (queued Model notifications are delivered by PumpEvents), no window system is opened.
#include "ui_test_support.h"

#include "Localizer.h"
#include "ob_botan.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/utils.h>

namespace vexmor::obpyx::test {

void PumpEvents(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        // wxTheApp is typed wxApp*; without a display the instance is a console application.
        if (wxAppConsole* app = wxAppConsole::GetInstance()) app->ProcessPendingEvents();
        wxMilliSleep(2);
    } while (std::chrono::steady_clock::now() < end);
}

}  // namespace vexmor::obpyx::test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wxSetAssertHandler(vexmor::obpyx::test::FailTestOnAssert);
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk()) return 1;
    vexmor::obpyx::InitLocalizer();
    ob_register_botan_providers();
    return RUN_ALL_TESTS();
}
