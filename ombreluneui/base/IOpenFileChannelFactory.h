// The 'open file' channel as the Controller sees it: the server that the viewing instance runs and
// the client with which a later start hands over its path, and the factory that makes both. The
// real ones are OpenFileServer, OpenFileClient and OpenFileChannelFactory.
#pragma once

#include "Observable.h"
#include "Subject.h"

#include <wx/string.h>

#include <memory>

namespace vexmor::obpyx {

// Notifies its observers, on the GUI thread, of Subject::OpenFileRequest with exactly one
// argument: the received path (UTF-8, absolute, shorter than PATH_MAX).
class IOpenFileServer : public Observable<Subject> {
public:
    virtual ~IOpenFileServer() = default;
    // Listens on the service socket; true when it does. Only the holder of the single-instance
    // lock calls it: it replaces a socket file left behind by an ended instance.
    virtual bool Start() = 0;
};

class IOpenFileClient {
public:
    virtual ~IOpenFileClient() = default;
    // Connects to the running instance (a few seconds at most); true when it accepted.
    virtual bool Connect() = 0;
    // Sends one path over the connection made by Connect; true when it was sent whole.
    virtual bool SendPath(const wxString& path) = 0;
};

class IOpenFileChannelFactory {
public:
    virtual ~IOpenFileChannelFactory() = default;
    virtual std::unique_ptr<IOpenFileServer> CreateServer() = 0;
    virtual std::unique_ptr<IOpenFileClient> CreateClient() = 0;
};

}  // namespace vexmor::obpyx
