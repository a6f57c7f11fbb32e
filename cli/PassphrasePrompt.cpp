#include "PassphrasePrompt.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <termios.h>
#include <unistd.h>

#include "Localizer.h"
#include "ob_utils.h"

namespace vexmor::obpyx {

namespace {

// The terminal mode from before the prompt, for the signal handlers to put back when the
// process is ended while the entry is open (so the user's shell does not stay without echo).
struct termios savedMode;
volatile sig_atomic_t savedModeValid = 0;

const int promptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t promptSignalCount = sizeof(promptSignals) / sizeof(promptSignals[0]);

void RestoreModeAndRaise(int signalNumber)
{
    if (savedModeValid) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
    }
    // The handler was installed with SA_RESETHAND and SA_NODEFER: the default action is back
    // in place and the signal is not blocked, so raising it ends the process as it demands.
    raise(signalNumber);
}

// Switches the terminal to non-canonical, non-echo mode for the whole entry and restores it
// once at the end, also when the entry is left by an exception. While it is active the four
// terminating signals restore the mode before the process ends.
class PromptMode {
public:
    PromptMode()
    {
        for (std::size_t i = 0; i < promptSignalCount; ++i) {
            installed[i] = false;
        }
        if (tcgetattr(STDIN_FILENO, &savedMode) == 0) {
            savedModeValid = 1;
        }
        for (std::size_t i = 0; i < promptSignalCount; ++i) {
            struct sigaction action;
            std::memset(&action, 0, sizeof(action));
            if (sigaction(promptSignals[i], nullptr, &previous[i]) != 0 ||
                previous[i].sa_handler == SIG_IGN) {
                continue;  // an ignored signal stays ignored
            }
            action.sa_handler = RestoreModeAndRaise;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND | SA_NODEFER;
            installed[i] = sigaction(promptSignals[i], &action, nullptr) == 0;
        }
        if (savedModeValid) {
            struct termios raw = savedMode;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
    }

    ~PromptMode()
    {
        if (savedModeValid) {
            tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
        }
        for (std::size_t i = 0; i < promptSignalCount; ++i) {
            if (installed[i]) {
                sigaction(promptSignals[i], &previous[i], nullptr);
            }
        }
        savedModeValid = 0;
    }

    PromptMode(const PromptMode&) = delete;
    PromptMode& operator=(const PromptMode&) = delete;

private:
    struct sigaction previous[promptSignalCount];
    bool installed[promptSignalCount];
};

// Collecting buffer that never leaves a copy of the typed bytes behind: it is wiped before
// its storage is released, also when it grows.
class WipedBuffer {
public:
    WipedBuffer() : data(Allocate(200)), capacity(200) {}
    ~WipedBuffer() { Release(); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;

    void Append(char byte)
    {
        if (size == capacity) {
            char* larger = Allocate(capacity * 2);
            std::memcpy(larger, data, size);
            Release();
            data = larger;
            capacity *= 2;
        }
        data[size++] = byte;
    }

    bool DropLast()
    {
        if (size == 0) {
            return false;
        }
        data[--size] = '\0';
        return true;
    }

    void Clear()
    {
        ob_wipe(data, capacity, 0, capacity);
        size = 0;
    }

    std::string Text() const { return std::string(data, size); }

private:
    static char* Allocate(std::size_t bytes)
    {
        char* block = static_cast<char*>(std::calloc(bytes, 1));
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        return block;
    }

    void Release()
    {
        ob_wipe(data, capacity, 0, capacity);
        std::free(data);
        data = nullptr;
    }

    char* data;
    std::size_t capacity;
    std::size_t size = 0;
};

void Show(const char* text, std::size_t length)
{
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
}

}  // namespace

std::string ReadPassphrase()
{
    const std::string prompt = Localize("passphrase") + " ";
    WipedBuffer collected;
    {
        // Echo goes off before the prompt appears, so nothing typed in answer to it is shown.
        PromptMode mode;
        Show(prompt.data(), prompt.size());
        for (;;) {
            const int byte = std::getc(stdin);
            if (byte == EOF || byte == '\n' || byte == '\r') {
                break;
            }
            if (byte == 3) {
                collected.Clear();
                break;
            }
            if (byte == 8 || byte == 127) {
                if (collected.DropLast()) {
                    Show("\b \b", 3);
                }
                continue;
            }
            collected.Append(static_cast<char>(byte));
            Show("*", 1);
        }
    }
    return collected.Text();
}

}  // namespace vexmor::obpyx
