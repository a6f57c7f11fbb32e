// The constants of the 'open file' channel, which speaks wx's socket IPC protocol over a Unix
// socket: a client sends IPC_CONNECT with the topic, the server answers IPC_CONNECT (accepted) or
// IPC_FAIL (refused); then each IPC_EXECUTE carries one path as UTF-8 text with a terminating zero
// in the format wxIPC_UTF8TEXT; IPC_DISCONNECT ends the connection. Numbers are 32-bit
// little-endian.
#pragma once

#include "IOpenFileChannelFactory.h"

#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace vexmor::obpyx {

extern const char* const kOpenFileServiceName;  // "ObPyx_OpenFile_Service"
extern const char* const kOpenFileHost;         // "localhost"
extern const char* const kOpenFileTopic;        // "OpenFile"

// The socket's path: the service name in a folder of the user's own, which no other user may
// enter or write, the first of: $XDG_RUNTIME_DIR when it is set and such a folder; "obpyx-<user
// id>" in the temporary folder as wx determines it (TMPDIR, TMP, TEMP, else /tmp); "obpyx-socket"
// in the user's cache home ($XDG_CACHE_HOME, else ~/.cache). The last two are created 0700 when
// missing, refused when they are a link or no folder, belong to another user or lie in a folder
// where others may rename them, and tightened to 0700 when they are ours. A folder is used only
// when the socket's path fits a local socket's address (107 bytes). "" when no folder serves: then
// the channel can be neither served nor reached. Each folder tried in vain is added to problems
// (when given) with its reason.
wxString OpenFileServicePath(std::vector<SocketFolderProblem>* problems = nullptr);

// wx's IPC message codes used here.
namespace ipc {
constexpr std::uint8_t kExecute = 1;
constexpr std::uint8_t kFail = 9;
constexpr std::uint8_t kConnect = 10;
constexpr std::uint8_t kDisconnect = 11;
constexpr std::uint8_t kFormatUtf8Text = 17;  // wxIPC_UTF8TEXT
}  // namespace ipc

// Longest topic a server reads; longer ones are refused unread.
constexpr std::uint32_t kMaxTopicBytes = 256;
// A connecting client must complete the topic exchange within this time, or the server drops it.
constexpr std::chrono::milliseconds kHandshakeTimeout{2000};
// Longest the client waits for the server at each step (connect, answer, send).
constexpr std::chrono::milliseconds kClientTimeout{3000};

}  // namespace vexmor::obpyx
