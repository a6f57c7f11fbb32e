// One connection of the 'open file' channel. On the server side it belongs to the OpenFileServer
// that accepted it and hands each path executed on it to that server; the server's socket handling
// delivers OnExec and OnDisconnect. On the client side it owns the connected socket and sends the
// execute and disconnect messages itself, each bounded by a timeout.
#pragma once

#include <wx/sckipc.h>

namespace vexmor::obpyx {

class OpenFileServer;

class OpenFileConnection : public wxTCPConnection {
public:
    // server is null on the client side.
    explicit OpenFileConnection(OpenFileServer* server = nullptr);
    ~OpenFileConnection() override;

    // Server side: a path executed under the topic "OpenFile"; false (ignored) for another topic
    // or on a connection without server.
    bool OnExec(const wxString& topic, const wxString& data) override;
    // Server side: the peer disconnected; the server releases (deletes) this connection.
    bool OnDisconnect() override;

    // Client side: sends IPC_DISCONNECT (when still connected) and closes the socket.
    bool Disconnect() override;
    // Client side: takes ownership of a socket on which the topic exchange has succeeded.
    void AttachSocket(int fd);

protected:
    // Client side: one IPC_EXECUTE message, written whole within the client timeout.
    bool DoExecute(const void* data, size_t size, wxIPCFormat format) override;

private:
    OpenFileServer* server_;
    int fd_ = -1;
};

}  // namespace vexmor::obpyx
