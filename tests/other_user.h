// Running a copy of the test program itself as another user (uid and gid 65534), for permission
// cases that root, who ignores file permissions, cannot show. That user may not enter the folder
// the build lies in (the checkout may lie in a folder closed to other users), so the program is
// first copied into a folder the caller made for that user to enter.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace ob_test {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

inline bool CanActAsAnotherUser()
{
    return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

// Copies file to folder/name, readable by every user; returns the copy's path, "" on failure.
inline std::string ReadableCopy(const std::string &file, const std::string &folder, const std::string &name)
{
    const std::string copy = folder + "/" + name;
    std::ifstream in(file, std::ios::binary);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in && out && chmod(copy.c_str(), 0644) == 0 ? copy : "";
}

// Copies the running program to folder/name, readable and runnable by every user; returns the
// copy's path, "" when it could not be made.
inline std::string CopyOfThisProgram(const std::string &folder, const std::string &name = "test-program")
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "";
    self[length] = '\0';
    const std::string copy = ReadableCopy(self, folder, name);
    return !copy.empty() && chmod(copy.c_str(), 0755) == 0 ? copy : "";
}

// This process's sanitizer options as NAME=value entries, each suppression file they name
// replaced by a copy in folder, which the other user can read.
inline std::vector<std::string> SanitizerOptionsFor(const std::string &folder)
{
    std::vector<std::string> entries;
    for (const char *name : { "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS" }) {
        const char *value = std::getenv(name);
        if (value == nullptr)
            continue;
        std::string options, option;
        std::string rest = std::string(value) + ":";
        for (size_t colon; (colon = rest.find(':')) != std::string::npos; rest.erase(0, colon + 1)) {
            option = rest.substr(0, colon);
            if (option.rfind("suppressions=", 0) == 0 && option.size() > 13)
                option = "suppressions=" + ReadableCopy(option.substr(13), folder, std::string(name) + ".supp");
            options += (options.empty() ? "" : ":") + option;
        }
        entries.push_back(std::string(name) + "=" + options);
    }
    return entries;
}

// Runs argv from the folder "/" with only the environment env (NAME=value entries) and this
// process's sanitizer options, as uid and gid 65534 without supplementary groups when asNobody;
// folder, which that user may enter, takes copies of the suppression files the options name.
// Returns the exit status (-1 when it did not exit or could not start) and the output, standard
// output and standard error together.
inline std::pair<int, std::string> RunWithOwnEnvironment(bool asNobody, const std::vector<std::string> &argv,
                                                          std::vector<std::string> env, const std::string &folder)
{
    std::vector<std::string> command;
    if (asNobody)
        command = { "/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                    "--regid=" + std::to_string(kNoGroup), "--clear-groups" };
    command.insert(command.end(), argv.begin(), argv.end());
    for (const std::string &entry : SanitizerOptionsFor(folder))
        env.push_back(entry);
    std::vector<char *> args, vars;
    for (std::string &arg : command)
        args.push_back(arg.data());
    args.push_back(nullptr);
    for (std::string &var : env)
        vars.push_back(var.data());
    vars.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return { -1, std::string("pipe: ") + std::strerror(errno) };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string output;
    if (error != 0) {
        close(out[0]);
        return { -1, std::string("posix_spawn: ") + std::strerror(error) };
    }
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        output.append(buffer, (size_t)got);
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, output };
}

}  // namespace ob_test
