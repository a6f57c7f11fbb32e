#include "ErrorReason.h"

#include <cerrno>
#include <cstring>

#include "Localizer.h"

namespace vexmor::obpyx {

const char* ErrorReasonKey(int error)
{
    switch (error) {
    case ENOSPC:
        return "reason_no_space";
    case EDQUOT:
        return "reason_quota";
    case EROFS:
        return "reason_read_only";
    case EACCES:
    case EPERM:
        return "reason_permission";
    case ENAMETOOLONG:
        return "reason_name_too_long";
    case ENOENT:
        return "reason_not_found";
    case EIO:
        return "reason_io";
    default:
        return nullptr;
    }
}

std::string ErrorReason(int error)
{
    const char* key = ErrorReasonKey(error);
    if (key != nullptr) {
        return Localize(key);
    }
    char buffer[256];
    return strerror_r(error != 0 ? error : EIO, buffer, sizeof buffer);
}

}  // namespace vexmor::obpyx
