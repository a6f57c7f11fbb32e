// A child process for the channel and lock tests: started with its standard output on a pipe,
// whose lines are read while the caller's event loop keeps running (the in-process server must
// go on serving while a test waits for a client).
#pragma once

#include "ui_test_support.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vexmor::obpyx::test {

class ChildProcess {
public:
    // Starts argv[0] (searched in PATH) with argv; keepStdin gives it a pipe as standard input
    // that stays open until CloseStdin (a lock holder keeps its lock until then).
    explicit ChildProcess(const std::vector<std::string>& argv, bool keepStdin = false) {
        int out[2];
        int in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (keepStdin && ::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (keepStdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        if (keepStdin) {
            ::close(in[0]);
            in_ = in[1];
        }
    }

    ~ChildProcess() {
        CloseStdin();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    void CloseStdin() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // The next line of output ("" on timeout or end of output), pumping events meanwhile.
    std::string ReadLine(int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (out_ < 0 || std::chrono::steady_clock::now() >= end) return std::string();
            struct pollfd p {out_, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                char chunk[512];
                const ssize_t n = ::read(out_, chunk, sizeof chunk);
                if (n <= 0) {
                    ::close(out_);
                    out_ = -1;
                } else {
                    buffer_.append(chunk, static_cast<size_t>(n));
                }
            }
            PumpEvents(5);
        }
    }

    // All remaining output lines, until the output ends.
    std::vector<std::string> ReadAll(int timeoutMs = 10000) {
        std::vector<std::string> lines;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            std::string line = ReadLine(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             end - std::chrono::steady_clock::now()).count()));
            if (line.empty() && out_ < 0 && buffer_.empty()) break;
            if (!line.empty()) lines.push_back(line);
        }
        return lines;
    }

    // Exit status (-1 when killed or still running at the timeout), pumping events meanwhile.
    int Wait(int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0 && !exited_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            PumpEvents(5);
        }
        return status_;
    }

    void Kill() {
        if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
        Wait(5000);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
    bool exited_ = false;
    int status_ = -1;
};

}  // namespace vexmor::obpyx::test
