// A process that handles termination signals as the desktop program does, for
// termination_signals_test. It prints "watching" once it watches, "signal" for each signal that
// reaches its event loop; after the first one it begins its end as the program's OnExit does
// ("ending") and then stands for a last scan that hangs: it prints "scan done" only after 30 s.
#include "TerminationSignals.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

int main(int argc, char** argv) {
    vexmor::obpyx::TerminationSignals::HoldBack();
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk()) return 2;
    int heard = 0;
    auto signals = std::make_unique<vexmor::obpyx::TerminationSignals>([&] {
        ++heard;
        std::printf("signal\n");
        std::fflush(stdout);
    });
    // A thread started now, as the program's workers are, may be the one a signal is delivered to.
    std::thread other([] { std::this_thread::sleep_for(std::chrono::seconds(40)); });
    other.detach();
    std::printf("watching\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (heard == 0 && std::chrono::steady_clock::now() < end) {
        if (wxAppConsole* app = wxAppConsole::GetInstance()) app->ProcessPendingEvents();
        wxMilliSleep(5);
    }
    if (heard == 0) return 3;
    signals.reset();
    std::printf("ending\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::printf("scan done\n");
    std::fflush(stdout);
    return 0;
}
