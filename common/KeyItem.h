// A stored key as listed: identifier, stored name and date.
#pragma once

#include <ctime>
#include <string>

namespace vexmor::obpyx {

class KeyItem {
public:
    KeyItem() = default;
    KeyItem(std::string guid, std::string name, const std::tm& date)
        : guid(std::move(guid)), name(std::move(name)), date(date) {}
    KeyItem(const KeyItem&) = default;
    KeyItem(KeyItem&&) = default;
    KeyItem& operator=(const KeyItem&) = default;
    KeyItem& operator=(KeyItem&&) = default;
    virtual ~KeyItem() = default;

    // GUID text in braces; compared without regard to letter case.
    std::string guid;
    // The derived name ("Derived_<name>@<UTC time>"); users see its display name.
    std::string name;
    // Creation time, replaced by the time of the last rename; UTC, whole seconds, isdst 0.
    std::tm date{};
};

}  // namespace vexmor::obpyx
