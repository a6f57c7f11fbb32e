// Termination signals in a helper process that handles them as the desktop program does.
#include "instance/channel_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace vexmor::obpyx::test {
namespace {

// The first signal reaches the event loop, which begins the end; a second signal during the last
// scan, which hangs (a stuck network file system), ends the process at once.
TEST(TerminationSignalsTest, ASecondSignalDuringTheLastScanEndsTheProgramAtOnce) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        ChildProcess child({OB_SIGNALS_HELPER});
        ASSERT_TRUE(child.Started());
        // Limits a loaded machine meets; the helper's scan hangs for 30 s.
        ASSERT_EQ(child.ReadLine(60000), "watching");
        ASSERT_EQ(::kill(child.Pid(), sig), 0);
        EXPECT_EQ(child.ReadLine(60000), "signal");
        EXPECT_EQ(child.ReadLine(60000), "ending");
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(child.Pid(), sig), 0);
        // The output ends with the process, well before the scan would be done.
        const std::vector<std::string> rest = child.ReadAll(25000);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(rest.empty()) << rest.front();
        EXPECT_LT(took, std::chrono::seconds(20));
        EXPECT_EQ(child.Wait(1000), -1) << "the process did not end by the signal";
    }
}

}  // namespace
}  // namespace vexmor::obpyx::test
