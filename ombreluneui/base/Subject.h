// The notifications that the desktop program's parts exchange. The values are fixed: they travel
// as plain ints in the Model's queued events and in every observer call. 9, 12, 24 and 25 are
// not used.
#pragma once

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
    EncryptionStateError = 27,
    // Write-backs of viewing copies failed; the Model holds them (Model::TakeWriteBackFailures).
    WriteBackFailed = 28,
    // The file named on the command line has a name that is not valid UTF-8 (Model::refusedName).
    UnusableFileName = 29,
};

}  // namespace vexmor::obpyx
