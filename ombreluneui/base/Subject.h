// The notifications that the desktop program's parts exchange. The values are fixed: they travel
// as plain ints in the Model's queued events and in every observer call. 9, 12, 24 and 25 are
// not used.
#pragma once

#include <cstdlib>
#include <string>

namespace vexmor::obpyx {

enum class Subject : int {
    Quit = 0,
    ShowCryptView = 1,
    OpenFile = 2,
    OpenFileRequest = 3,
    ShowAbout = 4,
    KeyListChanged = 5,
    CommandLineError = 6,
    BrowseFile = 7,
    ProcessFile = 8,
    CloseAbout = 10,
    KeyNotAvailable = 11,
    ProcessingFinished = 13,
    MultipleFiles = 14,
    ShowCreateKey = 15,
    CloseCreateKey = 16,
    CreateKey = 17,
    ShowKeyList = 18,
    CloseKeyList = 19,
    DeleteKey = 20,
    ShowRenameKey = 21,
    CloseRenameKey = 22,
    RenameKey = 23,
    CloseCryptView = 26,
    // A file could not be examined. Its argument, when there is one, is the error number, a
    // blank and the file's path (EncryptionStateArgument).
    EncryptionStateError = 27,
    // Write-backs of viewing copies failed; the Model holds them (Model::TakeWriteBackFailures).
    WriteBackFailed = 28,
    // The file named on the command line has a name that is not valid UTF-8 (Model::refusedName).
    UnusableFileName = 29,
};

// The argument of Subject::EncryptionStateError: why the file could not be examined (an errno
// value, 0 when unknown) and its path.
inline std::string EncryptionStateArgument(int error, const std::string& path) {
    return path.empty() ? std::string() : std::to_string(error) + " " + path;
}

// Reads that argument back; false when it names no file.
inline bool ReadEncryptionStateArgument(const std::string& argument, int& error, std::string& path) {
    const std::size_t blank = argument.find(' ');
    if (blank == std::string::npos || blank == 0 || blank + 1 >= argument.size()) return false;
    char* end = nullptr;
    const long value = std::strtol(argument.c_str(), &end, 10);
    if (end != argument.c_str() + blank) return false;
    error = static_cast<int>(value);
    path = argument.substr(blank + 1);
    return true;
}

}  // namespace vexmor::obpyx
