#include "OpenFileConnection.h"

#include "OpenFileChannel.h"
#include "OpenFileServer.h"
#include "OpenFileSocket.h"

#include <cstdint>
#include <limits>
#include <string>
#include <unistd.h>

namespace vexmor::obpyx {

OpenFileConnection::OpenFileConnection(OpenFileServer* server) : server_(server) {
    // wx's base would write its own disconnect message through streams this class does not use;
    // the connected state is kept here instead (the client side sets it when a socket is attached).
    SetConnected(false);
}

OpenFileConnection::~OpenFileConnection() {
    OpenFileConnection::Disconnect();
}

bool OpenFileConnection::OnExec(const wxString& topic, const wxString& data) {
    if (topic != kOpenFileTopic || server_ == nullptr) return false;
    return server_->OnOpenFileRequest(data);
}

bool OpenFileConnection::OnDisconnect() {
    if (server_ != nullptr) server_->ReleaseConnection(this);  // deletes this connection
    return true;
}

void OpenFileConnection::AttachSocket(int fd) {
    Disconnect();
    fd_ = fd;
    SetConnected(fd_ >= 0);
}

bool OpenFileConnection::Disconnect() {
    if (fd_ >= 0) {
        const char bye = static_cast<char>(ipc::kDisconnect);
        openfile::SendAll(fd_, &bye, 1);  // best effort: the server also notices the closed socket
        ::close(fd_);
        fd_ = -1;
    }
    SetConnected(false);
    return true;
}

bool OpenFileConnection::DoExecute(const void* data, size_t size, wxIPCFormat format) {
    if (fd_ < 0 || data == nullptr || size > std::numeric_limits<std::uint32_t>::max()) return false;
    std::string message;
    message.reserve(size + 6);
    message.push_back(static_cast<char>(ipc::kExecute));
    message.push_back(static_cast<char>(format));
    openfile::AppendU32(message, static_cast<std::uint32_t>(size));
    message.append(static_cast<const char*>(data), size);
    return openfile::SendAll(fd_, message.data(), message.size());
}

}  // namespace vexmor::obpyx
