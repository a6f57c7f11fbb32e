// Sender of notifications of type T: keeps its observers (not owned) in registration order and
// calls them synchronously on the calling thread. Observers may be added or removed while a
// notification is delivered: the walk covers the observers registered when it began and skips
// any of them removed meanwhile; one added meanwhile first hears the next notification.
#pragma once

#include "IObserver.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vexmor::obpyx {

template <typename T>
class Observable {
public:
    void AddObserver(IObserver<T>* observer) { observers_.push_back(observer); }

    void RemoveObserver(IObserver<T>* observer) {
        auto it = std::find(observers_.begin(), observers_.end(), observer);
        if (it != observers_.end()) observers_.erase(it);
    }

    void Notify(T subject) { NotifyObservers(subject, {}); }

protected:
    // Calls every observer registered now with subject and args, re-checking before each call
    // that the observer is still registered (an earlier observer may have removed it, or
    // destroyed it and so removed it).
    void NotifyObservers(T subject, const std::vector<std::string>& args) {
        const std::vector<IObserver<T>*> snapshot = observers_;
        for (IObserver<T>* observer : snapshot) {
            if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) continue;
            observer->Notify(subject, args);
        }
    }

    const std::vector<IObserver<T>*>& Observers() const { return observers_; }

private:
    std::vector<IObserver<T>*> observers_;
};

}  // namespace vexmor::obpyx
