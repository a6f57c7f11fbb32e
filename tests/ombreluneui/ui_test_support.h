// Helpers shared by the desktop tests: event pumping for in-process window tests and the entry
// points of the two kinds of test program (gui_test_main.cpp, logic_test_main.cpp).
#pragma once

#include <gtest/gtest.h>
#include <wx/string.h>

#include <chrono>
#include <functional>

namespace vexmor::obpyx::test {

// Delivers queued events (posted Model notifications, window events, timers) for about ms
// milliseconds.
void PumpEvents(int ms = 50);

// Delivers events until done() is true or timeoutMs passes (a limit a loaded machine meets: it
// costs nothing when the event comes); returns done().
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        PumpEvents(10);
    }
    return true;
}

// wx's assertion handler for tests: a failed assertion fails the running test instead of opening
// a modal box that would hang a run without anyone to answer it.
inline void FailTestOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                             const wxString& msg) {
    ADD_FAILURE() << "wx assertion failed at " << file.utf8_str() << ":" << line << " in "
                  << func.utf8_str() << ": " << cond.utf8_str() << " " << msg.utf8_str();
}

}  // namespace vexmor::obpyx::test
