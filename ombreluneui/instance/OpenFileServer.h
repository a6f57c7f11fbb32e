// The 'open file' server of the viewing instance: listens on the service socket in the GUI event
// loop and notifies its observers of Subject::OpenFileRequest with each path received.
//
// The socket handling never waits for a peer: bytes are read as they arrive and collected until a
// message is whole, so a client that connects and stays silent cannot hold up the GUI thread; it is
// dropped when it has not completed the topic exchange within kHandshakeTimeout. A peer that runs
// as another user is dropped at once (SO_PEERCRED). Each connection is kept until its own
// disconnect. Only an absolute path of at most PATH_MAX bytes (with its terminating zero) in
// UTF-8 text is passed on. Observers hear the paths one at a time, in the order received; paths that
// arrive while an observer runs a nested event loop wait until it returns.
#pragma once

#include "IOpenFileChannelFactory.h"

#include <wx/sckipc.h>

#include <memory>
#include <vector>

namespace vexmor::obpyx {

class OpenFileConnection;

class OpenFileServer : public wxTCPServer, public IOpenFileServer {
public:
    OpenFileServer();
    ~OpenFileServer() override;
    OpenFileServer(const OpenFileServer&) = delete;
    OpenFileServer& operator=(const OpenFileServer&) = delete;

    // Listens on OpenFileServicePath(); true when it does.
    bool Start() override;
    // After Start failed for want of a folder: each folder tried and why it could not serve.
    std::vector<SocketFolderProblem> FolderProblems() const override { return folderProblems_; }

    // A new connection bound to this server for the topic "OpenFile"; null (refused) otherwise.
    wxConnectionBase* OnAcceptConnection(const wxString& topic) override;

    // A path executed on one of the connections: checked, then passed to the observers. False
    // when refused (not absolute, empty, too long).
    bool OnOpenFileRequest(const wxString& path);

    // Forgets and deletes connection (its peer disconnected).
    void ReleaseConnection(OpenFileConnection* connection);

    // Connections currently open.
    size_t ConnectionCount() const { return connections_.size(); }

private:
    class Transport;

    std::vector<std::unique_ptr<OpenFileConnection>> connections_;
    std::unique_ptr<Transport> transport_;
    std::vector<SocketFolderProblem> folderProblems_;
};

}  // namespace vexmor::obpyx
