// The key database's secret, kept in the desktop keyring (Secret Service) as base64 text.
#pragma once

#include <string>

#include "IUserSecret.h"

namespace vexmor::obpyx {

class UserSecret : public IUserSecret {
public:
    // name identifies the keyring item (attribute "name") and is also its label.
    explicit UserSecret(const std::string& name);
    UserSecret(const UserSecret&) = delete;
    UserSecret& operator=(const UserSecret&) = delete;

    void Get(std::vector<uint8_t>& secret) override;
    void Create(size_t length, std::vector<uint8_t>& secret) override;
    bool IsLocked() override;
    ~UserSecret() override;

private:
    std::string name_;
};

}  // namespace vexmor::obpyx
