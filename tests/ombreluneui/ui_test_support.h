// Helpers shared by the desktop tests: event pumping for in-process window tests and the entry
// points of the two kinds of test program (gui_test_main.cpp, logic_test_main.cpp).
#pragma once

#include <chrono>
#include <functional>

namespace vexmor::obpyx::test {

// Delivers queued events (posted Model notifications, window events, timers) for about ms
// milliseconds.
void PumpEvents(int ms = 50);

// Delivers events until done() is true or timeoutMs passes; returns done().
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

}  // namespace vexmor::obpyx::test
