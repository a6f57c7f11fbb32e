// Small POSIX helpers of the 'open file' channel: the peer check, bounded blocking I/O for the
// client and the little-endian numbers of wx's IPC messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vexmor::obpyx::openfile {

// True when the process at the other end of the connected Unix socket fd runs as this process's
// effective user.
bool PeerIsSameUser(int fd);

// A connected Unix stream socket to path, close-on-exec, whose sends and receives each give up
// after timeout; -1 (errno set) when it cannot connect.
int ConnectUnix(const std::string& path, std::chrono::milliseconds timeout);

// Writes all of data to fd (no SIGPIPE); false on error or timeout.
bool SendAll(int fd, const void* data, std::size_t size);
// Reads exactly size bytes; false on error, timeout or end of stream.
bool ReceiveAll(int fd, void* data, std::size_t size);

void AppendU32(std::string& out, std::uint32_t value);
std::uint32_t ReadU32(const unsigned char* bytes);

}  // namespace vexmor::obpyx::openfile
