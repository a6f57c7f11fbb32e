#include "OpenFileClient.h"

#include "OpenFileChannel.h"
#include "OpenFileConnection.h"
#include "OpenFileSocket.h"

#include <wx/utils.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <unistd.h>

namespace vexmor::obpyx {

OpenFileClient::OpenFileClient() = default;

OpenFileClient::~OpenFileClient() {
    if (connection_) connection_->Disconnect();
}

bool OpenFileClient::Connect() {
    connection_.reset();
    // Only when no folder serves do the folders tried tell why.
    folderProblems_.clear();
    const wxString path = OpenFileServicePath(&folderProblems_);
    if (path.empty()) return false;
    folderProblems_.clear();
    wxConnectionBase* made = MakeConnection(kOpenFileHost, path, kOpenFileTopic);
    connection_.reset(static_cast<OpenFileConnection*>(made));
    return connection_ != nullptr;
}

bool OpenFileClient::SendPath(const wxString& path) {
    if (!connection_) return false;
    const wxScopedCharBuffer utf8 = path.utf8_str();
    const std::string bytes(utf8.data() ? utf8.data() : "", utf8.data() ? utf8.length() : 0);
    // The receiver reads the text up to its terminating zero: a zero inside would cut it short.
    if (bytes.find('\0') != std::string::npos) return false;
    return connection_->Execute(bytes.c_str(), bytes.size() + 1, wxIPC_UTF8TEXT);
}

wxConnectionBase* OpenFileClient::MakeConnection(const wxString&, const wxString& serverName,
                                                 const wxString& topic) {
    const std::string path = serverName.utf8_string();
    const wxScopedCharBuffer topicUtf8 = topic.utf8_str();
    if (topicUtf8.length() > kMaxTopicBytes) return nullptr;

    // The holder of the lock may have just started and not be listening yet; a socket file left by
    // an ended instance refuses. Both are retried until the timeout.
    const auto deadline = std::chrono::steady_clock::now() + kClientTimeout;
    int fd = -1;
    for (;;) {
        fd = openfile::ConnectUnix(path, kClientTimeout);
        if (fd >= 0) break;
        const bool mayAppear = errno == ENOENT || errno == ECONNREFUSED;
        if (!mayAppear || std::chrono::steady_clock::now() >= deadline) return nullptr;
        wxMilliSleep(50);
    }

    // Only a server of the same user learns the path.
    if (!openfile::PeerIsSameUser(fd)) {
        ::close(fd);
        return nullptr;
    }

    std::string hello;
    hello.push_back(static_cast<char>(ipc::kConnect));
    openfile::AppendU32(hello, static_cast<std::uint32_t>(topicUtf8.length()));
    hello.append(topicUtf8.data(), topicUtf8.length());
    unsigned char answer = 0;
    if (!openfile::SendAll(fd, hello.data(), hello.size()) || !openfile::ReceiveAll(fd, &answer, 1) ||
        answer != ipc::kConnect) {
        ::close(fd);
        return nullptr;
    }

    wxConnectionBase* made = OnMakeConnection();
    auto* connection = dynamic_cast<OpenFileConnection*>(made);
    if (connection == nullptr) {
        delete made;
        ::close(fd);
        return nullptr;
    }
    connection->AttachSocket(fd);
    return connection;
}

wxConnectionBase* OpenFileClient::OnMakeConnection() {
    return new OpenFileConnection();
}

}  // namespace vexmor::obpyx
