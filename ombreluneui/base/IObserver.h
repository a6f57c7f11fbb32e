// Receiver of notifications of type T (the desktop program uses T = Subject).
#pragma once

#include <string>
#include <vector>

namespace vexmor::obpyx {

template <typename T>
class IObserver {
public:
    virtual void Notify(T subject, const std::vector<std::string>& args) = 0;
    virtual ~IObserver() = default;
};

}  // namespace vexmor::obpyx
