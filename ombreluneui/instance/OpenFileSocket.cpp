/*
 * Implements the channel's POSIX helpers. The client connects with ConnectUnix, checks its peer
 * with PeerIsSameUser, then exchanges messages through SendAll and ReceiveAll, whose blocking
 * calls end at the socket timeouts set on connect. AppendU32 and ReadU32 write and read the
 * messages' 32-bit little-endian numbers.
 */
#include "OpenFileSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexmor::obpyx::openfile {

bool PeerIsSameUser(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // A failed or short credential query counts as a different user, so the caller drops the peer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == ::geteuid();
}

int ConnectUnix(const std::string& path, std::chrono::milliseconds timeout) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The zeroed address keeps a terminating zero only when the path is shorter than sun_path.
    // ENAMETOOLONG ends the client's retry loop, which waits only on ENOENT or ECONNREFUSED.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct timeval tv {};
    // Splits the timeout into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // SO_SNDTIMEO also bounds connect() on a Unix socket whose listen queue is full.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved because close may overwrite errno, and the client decides whether to retry from
        // connect's errno.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReceiveAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // End of stream before size bytes have arrived is a failure.
        if (n == 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void AppendU32(std::string& out, std::uint32_t value) {
    // Least significant byte first: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t ReadU32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace vexmor::obpyx::openfile
