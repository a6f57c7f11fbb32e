#include "ErrorReason.h"

#include <cerrno>
#include <cstring>
#include <langinfo.h>
#include <locale.h>

#include "Localizer.h"

namespace vexmor::obpyx {

namespace {

std::string SystemText(int error, locale_t locale)
{
    return strerror_l(error, locale);
}

// The locale whose texts the system's reasons are taken in: the C locale's (English) unless the
// program speaks German, then the first UTF-8 locale with German texts: de_DE.UTF-8, else the
// one the environment names, else C.UTF-8, whose texts follow LANGUAGE (German whenever LANGUAGE
// chose German for the program's own texts). The process's own locale is never changed, so
// character classes and number formats stay those of the C locale for the rest of the program.
// Made once; the chosen object lives as long as the process.
locale_t SystemTextLocale()
{
    static const locale_t chosen = [] {
        const locale_t english = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (english == static_cast<locale_t>(0) || LocalizerLanguage() != "de") {
            return english;
        }
        const std::string untranslated = SystemText(EINVAL, english);
        for (const char* name : {"de_DE.UTF-8", "", "C.UTF-8"}) {
            const locale_t candidate =
                newlocale(LC_CTYPE_MASK | LC_MESSAGES_MASK, name, static_cast<locale_t>(0));
            if (candidate == static_cast<locale_t>(0)) {
                continue;
            }
            if (std::strcmp(nl_langinfo_l(CODESET, candidate), "UTF-8") == 0 &&
                SystemText(EINVAL, candidate) != untranslated) {
                freelocale(english);
                return candidate;
            }
            freelocale(candidate);
        }
        return english;
    }();
    return chosen;
}

}  // namespace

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
    case ESTALE:
        // What the core reports of a source that another program wrote to while it was read.
        return "reason_changed_while_read";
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
    const locale_t locale = SystemTextLocale();
    if (locale == static_cast<locale_t>(0)) {
        char buffer[256];
        return strerror_r(error != 0 ? error : EIO, buffer, sizeof buffer);
    }
    return SystemText(error != 0 ? error : EIO, locale);
}

}  // namespace vexmor::obpyx
