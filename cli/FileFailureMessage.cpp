#include "FileFailureMessage.h"

#include <cerrno>

#include "CommandError.h"
#include "CryptoEngine.h"
#include "ErrorReason.h"
#include "Links.h"
#include "Localizer.h"

namespace vexmor::obpyx {

namespace {

bool IsErrno(const std::error_code& code)
{
    return code.category() == std::generic_category() || code.category() == std::system_category();
}

}  // namespace

std::string FailureWithReason(const std::system_error& error, const std::string& failed)
{
    const std::error_code& code = error.code();
    // EPERM is a wrong key or pass-phrase in the engine's operations.
    if (!IsErrno(code) || code.value() == EPERM || code.value() == ECANCELED || code.value() == ENOKEY) {
        return failed;
    }
    return failed + " (" + ErrorReason(code.value()) + ")";
}

std::string LinkOfOtherUserMessage(const RefusedLink& link)
{
    return Localize(RefusedLinkMessageKey(link)) + " " + link.path + " (" + UserName(link.owner) + ")";
}

void RefuseLinkOfOtherUser(const std::string& path)
{
    LinkChainEnd end;
    if (FollowLinks(path, end) != kLinkRefused) {
        return;
    }
    RefusedLink link;
    if (LastRefusedLink(link)) {
        throw CommandError(LinkOfOtherUserMessage(link));
    }
}

std::string NotRegularFileMessage(const std::string& failed)
{
    return failed + " (" + Localize("not_regular_file") + ")";
}

std::string FileFailureMessage(const std::system_error& error, const std::string& inputPath,
                               const std::string& failed, bool withReason)
{
    if (error.code().category() == std::generic_category()) {
        switch (error.code().value()) {
        case EEXIST:
            return Localize("output_file_exists");
        case EMLINK:
            return Localize("error_file_has_several_names") + " " + inputPath;
        case EILSEQ:
            return Localize("error_integrity");
        case kLinkRefused: {
            RefusedLink link;
            if (LastRefusedLink(link)) {
                return LinkOfOtherUserMessage(link);
            }
            break;
        }
        default:
            break;
        }
    }
    return withReason ? FailureWithReason(error, failed) : failed;
}

std::string EngineFailureMessage(const std::system_error& error, const CryptoEngine& engine,
                                 const std::string& inputPath, const std::string& failed, bool inPlace)
{
    std::string message;
    if (inPlace && error.code().category() == std::generic_category() && error.code().value() == EEXIST) {
        message = Localize("error_file_changed_during_run") + " " + inputPath;
    } else {
        message = FileFailureMessage(error, inputPath, failed, true);
    }
    const std::string left = engine.LeftBehind();
    if (!left.empty()) {
        message += "\n" + Localize("error_output_left_behind") + " " + left;
    }
    return message;
}

std::string EncryptionStateMessage(const FileInfo& info, const std::string& path)
{
    const std::string failed = Localize("error_encryption_state") + " " + path;
    return info.error != 0 ? failed + " (" + ErrorReason(info.error) + ")" : failed;
}

}  // namespace vexmor::obpyx
