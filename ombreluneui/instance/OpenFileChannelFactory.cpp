/*
 * Creates the concrete server and client behind IOpenFileChannelFactory, each newly allocated and
 * owned by the caller through unique_ptr.
 */
#include "OpenFileChannelFactory.h"

#include "OpenFileClient.h"
#include "OpenFileServer.h"

namespace vexmor::obpyx {

std::unique_ptr<IOpenFileServer> OpenFileChannelFactory::CreateServer() {
    return std::make_unique<OpenFileServer>();
}

std::unique_ptr<IOpenFileClient> OpenFileChannelFactory::CreateClient() {
    return std::make_unique<OpenFileClient>();
}

}  // namespace vexmor::obpyx
