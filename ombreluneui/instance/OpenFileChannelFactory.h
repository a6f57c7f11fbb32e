// Makes the real 'open file' server and client. Stateless; the application object holds one by
// value and the Controller uses it through IOpenFileChannelFactory.
#pragma once

#include "IOpenFileChannelFactory.h"

namespace vexmor::obpyx {

class OpenFileChannelFactory : public IOpenFileChannelFactory {
public:
    std::unique_ptr<IOpenFileServer> CreateServer() override;
    std::unique_ptr<IOpenFileClient> CreateClient() override;
};

}  // namespace vexmor::obpyx
