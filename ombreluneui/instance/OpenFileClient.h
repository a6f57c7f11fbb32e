// The 'open file' client with which a second start hands its path to the viewing instance. Every
// step is bounded in time (kClientTimeout): a server that does not answer makes Connect or
// SendPath fail instead of hanging the start. Connect accepts only a server that runs as the same
// user (SO_PEERCRED) and retries briefly while the socket is missing or refuses, as the holder of
// the lock may be just starting its server.
#pragma once

#include "IOpenFileChannelFactory.h"

#include <wx/sckipc.h>

#include <memory>
#include <vector>

namespace vexmor::obpyx {

class OpenFileConnection;

class OpenFileClient : public wxTCPClient, public IOpenFileClient {
public:
    OpenFileClient();
    ~OpenFileClient() override;
    OpenFileClient(const OpenFileClient&) = delete;
    OpenFileClient& operator=(const OpenFileClient&) = delete;

    // MakeConnection(kOpenFileHost, OpenFileServicePath(), kOpenFileTopic); replaces any earlier
    // connection.
    bool Connect() override;
    // The path as UTF-8 with its terminating zero, executed in the format wxIPC_UTF8TEXT.
    bool SendPath(const wxString& path) override;
    // After Connect failed for want of a folder: each folder tried and why it could not serve.
    std::vector<SocketFolderProblem> FolderProblems() const override { return folderProblems_; }

    // The topic exchange over the Unix socket serverName (host is not used), bounded in time.
    wxConnectionBase* MakeConnection(const wxString& host, const wxString& serverName,
                                     const wxString& topic) override;
    // A new OpenFileConnection without server.
    wxConnectionBase* OnMakeConnection() override;

private:
    std::unique_ptr<OpenFileConnection> connection_;
    std::vector<SocketFolderProblem> folderProblems_;
};

}  // namespace vexmor::obpyx
