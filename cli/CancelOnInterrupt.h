// Cancels a running encryption or decryption when the user interrupts the program.
#ifndef OMBRELUNE_CLI_CANCEL_ON_INTERRUPT_H
#define OMBRELUNE_CLI_CANCEL_ON_INTERRUPT_H

#include <csignal>
#include <functional>
#include <optional>

namespace vexmor::obpyx {

// While an object lives, SIGINT, SIGTERM and SIGHUP do not end the process but only note the
// request; the progress function asks the running operation to stop at its next step, so the
// core removes its partial output and temporary file and the command fails in the ordinary
// way. A signal that was ignored before stays ignored. The previous dispositions return when
// the object is destroyed.
class CancelOnInterrupt {
public:
    CancelOnInterrupt();
    ~CancelOnInterrupt();
    CancelOnInterrupt(const CancelOnInterrupt&) = delete;
    CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;

    // The progress function to hand to the engine: true once an interrupt arrived.
    std::optional<std::function<bool(float)>> Progress() const;

private:
    static constexpr int signalCount = 3;
    struct sigaction previous[signalCount];
    bool installed[signalCount];
};

}  // namespace vexmor::obpyx

#endif
