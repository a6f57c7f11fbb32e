#include "OpenFileServer.h"

#include "OpenFileChannel.h"
#include "OpenFileConnection.h"
#include "OpenFileSocket.h"
#include "wxHelper.h"

#include <wx/app.h>
#include <wx/socket.h>
#include <wx/timer.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <map>
#include <string>

namespace vexmor::obpyx {

namespace {

enum { kListenerId = 1, kPeerId = 2 };

void SetCloseOnExec(wxSOCKET_T fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// The server's socket handling. Reads never wait: each peer's bytes are collected until a message
// is whole. The topic exchange is answered at once; what the connection's callbacks must hear
// (paths, disconnects) goes into one queue that is worked off in order, never re-entered from a
// nested event loop that an observer may run.
class OpenFileServer::Transport : public wxEvtHandler {
public:
    explicit Transport(OpenFileServer& owner) : owner_(owner), timer_(this) {
        Bind(wxEVT_SOCKET, &Transport::OnListenerEvent, this, kListenerId);
        Bind(wxEVT_SOCKET, &Transport::OnPeerEvent, this, kPeerId);
        Bind(wxEVT_TIMER, &Transport::OnTimer, this);
    }

    ~Transport() override { Retire(); }

    // Closes every peer and stops; a dispatch on the stack returns without touching this object.
    void Retire() {
        *alive_ = false;
        timer_.Stop();
        for (auto& entry : peers_) CloseSocket(entry.second.socket);
        peers_.clear();
        queue_.clear();
    }

    void Listen(wxSocketServer* listener) {
        SetCloseOnExec(listener->GetSocket());
        listener->SetEventHandler(*this, kListenerId);
        listener->SetNotify(wxSOCKET_CONNECTION_FLAG);
        listener->Notify(true);
    }

    // Closes the socket of the peer that connection belongs to.
    void Forget(const OpenFileConnection* connection) {
        for (auto it = peers_.begin(); it != peers_.end(); ++it) {
            if (it->second.connection == connection) {
                CloseSocket(it->second.socket);
                peers_.erase(it);
                return;
            }
        }
    }

    bool Dispatching() const { return dispatching_; }

private:
    struct Peer {
        wxSocketBase* socket = nullptr;
        std::string buffer;
        OpenFileConnection* connection = nullptr;  // set once the topic was accepted
        wxString topic;
        std::chrono::steady_clock::time_point since;
        bool finished = false;  // disconnected, lost or broken: further bytes are ignored
    };

    enum class Kind { Exec, Disconnect };
    struct Event {
        std::uint64_t peer;
        Kind kind;
        wxString text;
    };

    static void CloseSocket(wxSocketBase* socket) {
        socket->Notify(false);
        socket->SetClientData(nullptr);
        socket->Destroy();
    }

    void OnListenerEvent(wxSocketEvent& event) {
        auto* listener = dynamic_cast<wxSocketServer*>(event.GetSocket());
        if (listener == nullptr || event.GetSocketEvent() != wxSOCKET_CONNECTION) return;
        while (wxSocketBase* socket = listener->Accept(false)) {
            if (!socket->IsOk()) {
                socket->Destroy();
                continue;
            }
            SetCloseOnExec(socket->GetSocket());
            // Another user's process (the socket's permissions normally keep it out) is dropped
            // before it can say anything.
            if (!openfile::PeerIsSameUser(socket->GetSocket())) {
                socket->Destroy();
                continue;
            }
            const std::uint64_t id = nextId_++;
            Peer& peer = peers_[id];
            peer.socket = socket;
            peer.since = std::chrono::steady_clock::now();
            socket->SetFlags(wxSOCKET_NOWAIT);
            socket->SetClientData(reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)));
            socket->SetEventHandler(*this, kPeerId);
            socket->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_LOST_FLAG);
            socket->Notify(true);
            if (!timer_.IsRunning()) timer_.Start(250);
            ReadFrom(id);
        }
        Dispatch();
    }

    void OnPeerEvent(wxSocketEvent& event) {
        const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(event.GetClientData()));
        auto it = peers_.find(id);
        if (it == peers_.end() || it->second.socket != event.GetSocket()) return;
        if (event.GetSocketEvent() == wxSOCKET_LOST) {
            ReadFrom(id);  // what arrived before the close still counts
            Lost(id);
        } else {
            ReadFrom(id);
        }
        Dispatch();
    }

    // Drops peers that have not completed the topic exchange in time.
    void OnTimer(wxTimerEvent&) {
        const auto now = std::chrono::steady_clock::now();
        bool waiting = false;
        for (auto it = peers_.begin(); it != peers_.end();) {
            Peer& peer = it->second;
            if (peer.connection == nullptr && !peer.finished) {
                if (now - peer.since >= kHandshakeTimeout) {
                    CloseSocket(peer.socket);
                    it = peers_.erase(it);
                    continue;
                }
                waiting = true;
            }
            ++it;
        }
        if (!waiting) timer_.Stop();
    }

    void ReadFrom(std::uint64_t id) {
        auto it = peers_.find(id);
        if (it == peers_.end()) return;
        Peer& peer = it->second;
        char chunk[4096];
        for (;;) {
            peer.socket->Read(chunk, sizeof chunk);
            const wxUint32 n = peer.socket->LastReadCount();
            if (n == 0) break;
            if (!peer.finished) peer.buffer.append(chunk, n);
        }
        if (!peer.finished) Parse(id);
    }

    // A peer that is gone: its connection hears OnDisconnect after the messages before it; a peer
    // still in the topic exchange is simply dropped.
    void Lost(std::uint64_t id) {
        auto it = peers_.find(id);
        if (it == peers_.end()) return;
        Peer& peer = it->second;
        if (peer.connection == nullptr) {
            CloseSocket(peer.socket);
            peers_.erase(it);
            return;
        }
        if (!peer.finished) {
            peer.finished = true;
            peer.buffer.clear();
            queue_.push_back({id, Kind::Disconnect, wxString()});
        }
    }

    // Refuses the topic exchange and drops the peer.
    void Refuse(std::uint64_t id) {
        auto it = peers_.find(id);
        const char fail = static_cast<char>(ipc::kFail);
        it->second.socket->Write(&fail, 1);
        CloseSocket(it->second.socket);
        peers_.erase(it);
    }

    void Parse(std::uint64_t id) {
        for (;;) {
            auto it = peers_.find(id);
            if (it == peers_.end()) return;
            Peer& peer = it->second;
            if (peer.finished || peer.buffer.empty()) return;
            const auto* bytes = reinterpret_cast<const unsigned char*>(peer.buffer.data());
            const size_t have = peer.buffer.size();

            if (peer.connection == nullptr) {
                // Topic exchange: IPC_CONNECT, length, topic.
                if (bytes[0] != ipc::kConnect) return Refuse(id);
                if (have < 5) return;
                const std::uint32_t length = openfile::ReadU32(bytes + 1);
                if (length > kMaxTopicBytes) return Refuse(id);
                if (have < 5 + length) return;
                const wxString topic = wxString::FromUTF8(peer.buffer.data() + 5, length);
                peer.buffer.erase(0, 5 + length);
                wxConnectionBase* made = owner_.OnAcceptConnection(topic);
                auto* connection = dynamic_cast<OpenFileConnection*>(made);
                if (connection == nullptr) {
                    delete made;
                    return Refuse(id);
                }
                const char ok = static_cast<char>(ipc::kConnect);
                peer.socket->Write(&ok, 1);
                peer.connection = connection;
                peer.topic = topic;
                continue;
            }

            if (bytes[0] == ipc::kDisconnect) {
                peer.finished = true;
                peer.buffer.clear();
                queue_.push_back({id, Kind::Disconnect, wxString()});
                return;
            }
            if (bytes[0] != ipc::kExecute) {
                // Requests, pokes and advises are not part of this channel.
                Lost(id);
                return;
            }
            if (have < 6) return;
            const std::uint8_t format = bytes[1];
            const std::uint32_t size = openfile::ReadU32(bytes + 2);
            if (size > PATH_MAX) {
                // Longer than any path: the connection is closed before the data is read.
                Lost(id);
                return;
            }
            if (have < 6 + size) return;
            const std::string data = peer.buffer.substr(6, size);
            peer.buffer.erase(0, 6 + size);
            // One UTF-8 text with exactly one zero byte, at its end.
            if (format != ipc::kFormatUtf8Text || data.empty() || data.back() != '\0' ||
                data.find('\0') != data.size() - 1) {
                continue;
            }
            const wxString text = wxString::FromUTF8(data.data(), data.size() - 1);
            if (text.empty()) continue;  // not valid UTF-8
            queue_.push_back({id, Kind::Exec, text});
        }
    }

    void Dispatch() {
        if (dispatching_) return;  // the outer call works off what was queued meanwhile
        dispatching_ = true;
        const std::shared_ptr<bool> alive = alive_;
        while (!queue_.empty()) {
            Event event = std::move(queue_.front());
            queue_.pop_front();
            auto it = peers_.find(event.peer);
            if (it == peers_.end() || it->second.connection == nullptr) continue;
            OpenFileConnection* connection = it->second.connection;
            if (event.kind == Kind::Exec) {
                const wxString topic = it->second.topic;
                connection->OnExec(topic, event.text);
            } else {
                connection->OnDisconnect();
            }
            if (!*alive) return;  // the server was destroyed by an observer
        }
        dispatching_ = false;
    }

    OpenFileServer& owner_;
    wxTimer timer_;
    std::map<std::uint64_t, Peer> peers_;
    std::deque<Event> queue_;
    std::uint64_t nextId_ = 1;
    bool dispatching_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

OpenFileServer::OpenFileServer() : transport_(std::make_unique<Transport>(*this)) {}

OpenFileServer::~OpenFileServer() {
    if (m_server) m_server->Notify(false);
    // Connections first (their sockets close), then the socket handling; a server destroyed by
    // an observer while a path is delivered leaves the handling to be deleted when idle.
    std::unique_ptr<Transport> transport = std::move(transport_);
    transport->Retire();
    connections_.clear();
    if (transport->Dispatching() && wxAppConsole::GetInstance()) {
        wxAppConsole::GetInstance()->ScheduleForDestruction(transport.release());
    }
}

bool OpenFileServer::Start() {
    // Only when no folder serves do the folders tried tell why.
    folderProblems_.clear();
    const wxString path = OpenFileServicePath(&folderProblems_);
    if (path.empty()) return false;
    folderProblems_.clear();
    if (!Create(path) || m_server == nullptr) return false;
    transport_->Listen(m_server);
    return true;
}

wxConnectionBase* OpenFileServer::OnAcceptConnection(const wxString& topic) {
    if (topic != kOpenFileTopic) return nullptr;
    connections_.push_back(std::make_unique<OpenFileConnection>(this));
    return connections_.back().get();
}

bool OpenFileServer::OnOpenFileRequest(const wxString& path) {
    const std::string utf8 = wxHelper::ToUtf8(path);
    // An absolute path that fits the system's limit together with its terminating zero.
    if (utf8.empty() || utf8.front() != '/' || utf8.size() >= PATH_MAX ||
        utf8.find('\0') != std::string::npos) {
        return false;
    }
    NotifyObservers(Subject::OpenFileRequest, {utf8});
    return true;
}

void OpenFileServer::ReleaseConnection(OpenFileConnection* connection) {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == connection) {
            if (transport_) transport_->Forget(connection);
            connections_.erase(it);
            return;
        }
    }
}

}  // namespace vexmor::obpyx
