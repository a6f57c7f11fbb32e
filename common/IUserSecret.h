// Source of the key database's secret. Failures are thrown as std::system_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexmor::obpyx {

class IUserSecret {
public:
    // Fills secret with the stored secret bytes, or leaves it empty when none is stored.
    virtual void Get(std::vector<uint8_t>& secret) = 0;
    // Makes length random bytes, stores them and returns them in secret.
    virtual void Create(size_t length, std::vector<uint8_t>& secret) = 0;
    virtual ~IUserSecret() = default;
};

}  // namespace vexmor::obpyx
