// Runs a Python script under Debian's interpreter (which has the cryptography and argon2
// modules) and returns what it prints: the independent implementation that known answers in
// these tests come from.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace ob_test {

inline std::string hex(const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; i++) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

inline std::string hex(const std::vector<uint8_t> &bytes)
{
    return hex(bytes.data(), bytes.size());
}

inline std::vector<uint8_t> unhex(const std::string &text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return bytes;
}

// Runs the script with the given arguments (plain words: hexadecimal text, numbers) and returns
// its standard output with trailing white space removed. Throws when the script fails.
inline std::string python(const std::string &script, const std::vector<std::string> &arguments = {})
{
    char path[] = "/tmp/ob_oracle_XXXXXX";
    int descriptor = mkstemp(path);
    if (descriptor == -1)
        throw std::runtime_error("mkstemp failed");
    if (write(descriptor, script.data(), script.size()) != (ssize_t)script.size()) {
        close(descriptor);
        unlink(path);
        throw std::runtime_error("writing the script failed");
    }
    close(descriptor);
    std::string command = std::string(OB_PYTHON) + " " + path;
    for (const std::string &argument : arguments)
        command += " " + argument;
    FILE *pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
    }
    int status = pipe != nullptr ? pclose(pipe) : -1;
    unlink(path);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("python failed: " + output);
    while (!output.empty() && isspace((unsigned char)output.back()))
        output.pop_back();
    return output;
}

} // namespace ob_test
