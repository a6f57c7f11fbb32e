/*
 * Keeps pass-phrases in heap strings that are wiped on release, wipes each source after copying
 * it, and checks emptiness and strength before use.
 */
#include "Passphrase.h"

#include <cstring>
#include <string_view>

#include "CommandError.h"
#include "Localizer.h"
#include "Rules.h"
#include "ob_utils.h"

namespace vexmor::obpyx {

void PassphraseDeleter::operator()(std::string* passphrase) const noexcept
{
    if (passphrase == nullptr) {
        return;
    }
    // Wiped before delete, so freed memory keeps no copy.
    ob_wipe(passphrase->data(), passphrase->size(), 0, passphrase->size());
    delete passphrase;
}

PassphrasePtr TakePassphraseArgument(char* argument)
{
    const std::size_t length = std::strlen(argument);
    // Copied before the argument is wiped, since the holder is then the only copy.
    PassphrasePtr holder(new std::string(argument, length));
    ob_wipe(argument, length, 0, length);
    return holder;
}

PassphrasePtr TakePassphrase(std::string& passphrase)
{
    PassphrasePtr holder(new std::string(passphrase));
    ob_wipe(passphrase.data(), passphrase.size(), 0, passphrase.size());
    passphrase.clear();
    return holder;
}

void CheckPassphrase(std::size_t length, const char* data, bool skipStrengthRule)
{
    // Empty is refused even when the strength rule is skipped.
    if (length == 0) {
        throw CommandError(Localize("need_passphrase"));
    }
    if (skipStrengthRule || IsStrongPassphrase(std::string_view(data, length))) {
        return;
    }
    throw CommandError(Localize("weak_passphrase"));
}

}  // namespace vexmor::obpyx
