// Sender of notifications of type T: keeps its observers (not owned) in registration order and
// calls them synchronously on the calling thread. Observers may be added or removed while a
// notification is delivered: the walk covers the observers registered when it began and skips
// any of them removed meanwhile; one added meanwhile first hears the next notification. Each
// registration carries a serial number, so an observer destroyed during a walk and another one
// built and registered at the same address is still told apart.
#pragma once

#include "IObserver.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexmor::obpyx {

template <typename T>
class Observable {
public:
    void AddObserver(IObserver<T>* observer) {
        observers_.push_back(observer);
        serials_.push_back(++lastSerial_);
    }

    void RemoveObserver(IObserver<T>* observer) {
        auto it = std::find(observers_.begin(), observers_.end(), observer);
        if (it == observers_.end()) return;
        serials_.erase(serials_.begin() + (it - observers_.begin()));
        observers_.erase(it);
    }

    void Notify(T subject) { NotifyObservers(subject, {}); }

protected:
    // Calls every observer registered now with subject and args, re-checking before each call
    // that the same registration still exists (an earlier observer may have removed it, or
    // destroyed it and so removed it).
    void NotifyObservers(T subject, const std::vector<std::string>& args) {
        std::vector<std::pair<IObserver<T>*, std::uint64_t>> snapshot;
        snapshot.reserve(observers_.size());
        for (std::size_t i = 0; i < observers_.size(); ++i) snapshot.emplace_back(observers_[i], serials_[i]);
        for (const auto& [observer, serial] : snapshot) {
            if (!IsRegistered(observer, serial)) continue;
            observer->Notify(subject, args);
        }
    }

    const std::vector<IObserver<T>*>& Observers() const { return observers_; }

private:
    bool IsRegistered(IObserver<T>* observer, std::uint64_t serial) const {
        for (std::size_t i = 0; i < observers_.size(); ++i)
            if (observers_[i] == observer && serials_[i] == serial) return true;
        return false;
    }

    std::vector<IObserver<T>*> observers_;
    std::vector<std::uint64_t> serials_;  // one per entry of observers_
    std::uint64_t lastSerial_ = 0;
};

}  // namespace vexmor::obpyx
