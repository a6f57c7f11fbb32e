// The 'open file' channel as the Controller sees it: the server that the viewing instance runs and
// the client with which a later start hands over its path, and the factory that makes both. The
// real ones are OpenFileServer, OpenFileClient and OpenFileChannelFactory.
#pragma once

#include "Observable.h"
#include "Subject.h"

#include <wx/string.h>

#include <memory>
#include <string>
#include <vector>

namespace vexmor::obpyx {

// A folder that could not hold the channel's socket, and why.
struct SocketFolderProblem {
    enum class Reason {
        // A link, a plain file or anything else that is not a folder stands at that name.
        NotAFolder,
        // The folder belongs to another user.
        OtherOwner,
        // Other users may write the folder, or the folder it lies in, and so swap the socket.
        OpenToOthers,
        // The socket's path would not fit the address of a local socket.
        PathTooLong,
        // A system call failed; error holds its errno value.
        SystemError,
    };

    std::string folder;
    Reason reason = Reason::SystemError;
    int error = 0;
};

// Notifies its observers, on the GUI thread, of Subject::OpenFileRequest with exactly one
// argument: the received path (UTF-8, absolute, shorter than PATH_MAX).
class IOpenFileServer : public Observable<Subject> {
public:
    virtual ~IOpenFileServer() = default;
    // Listens on the service socket; true when it does. Only the holder of the single-instance
    // lock calls it: it replaces a socket file left behind by an ended instance.
    virtual bool Start() = 0;
    // After a failed Start: each folder that was tried for the socket and why it could not hold
    // it; empty when the failure lay elsewhere.
    virtual std::vector<SocketFolderProblem> FolderProblems() const { return {}; }
};

class IOpenFileClient {
public:
    virtual ~IOpenFileClient() = default;
    // Connects to the running instance (a few seconds at most); true when it accepted.
    virtual bool Connect() = 0;
    // Sends one path over the connection made by Connect; true when it was sent whole.
    virtual bool SendPath(const wxString& path) = 0;
    // After a failed Connect: as IOpenFileServer::FolderProblems.
    virtual std::vector<SocketFolderProblem> FolderProblems() const { return {}; }
};

class IOpenFileChannelFactory {
public:
    virtual ~IOpenFileChannelFactory() = default;
    virtual std::unique_ptr<IOpenFileServer> CreateServer() = 0;
    virtual std::unique_ptr<IOpenFileClient> CreateClient() = 0;
};

}  // namespace vexmor::obpyx
