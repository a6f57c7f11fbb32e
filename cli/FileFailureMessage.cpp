/*
 * Turns failed file operations into user-facing text. FileFailureMessage gives selected generic
 * errno values their own text and otherwise hands failed to FailureWithReason, which appends an
 * errno reason in parentheses. EngineFailureMessage first reads the WriteOutcome that a
 * WriteFailure carries, to describe an output that already holds its name, then adds lines for
 * missing access, an unsynced folder and a left-behind output. Refused links take their details
 * from LastRefusedLink.
 */
#include "FileFailureMessage.h"

#include <cerrno>
#include <cstdio>

#include "CommandError.h"
#include "CryptoEngine.h"
#include "ErrorReason.h"
#include "Links.h"
#include "Localizer.h"

namespace vexmor::obpyx {

namespace {

// Only the generic and system categories carry errno numbers that ErrorReason can describe.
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
    // For example, a failure with ENOSPC yields failed, a blank and the reason in parentheses.
    return failed + " (" + ErrorReason(code.value()) + ")";
}

std::string LinkOfOtherUserMessage(const RefusedLink& link)
{
    return Localize(RefusedLinkMessageKey(link)) + " " + link.path + " (" + UserName(link.owner) + ")";
}

void RefuseLinkOfOtherUser(const std::string& path)
{
    LinkChainEnd end;
    // Any other outcome of following the links returns quietly; only a refused link is reported.
    if (FollowLinks(path, end) != kLinkRefused) {
        return;
    }
    RefusedLink link;
    // Without recorded details of the refused link, nothing is thrown.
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
    // Only the generic category is matched, so a system_category code with the same number goes to
    // the general text.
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
            // A refused link with no recorded details falls through to the general text.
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
    const auto* write = dynamic_cast<const WriteFailure*>(&error);
    const WriteOutcome outcome = write != nullptr ? write->Outcome() : WriteOutcome{};
    const std::string reason = " (" + ErrorReason(error.code().value()) + ")";
    std::string message;
    const bool errnoValue = error.code().category() == std::generic_category();
    switch (outcome.left) {
    case WriteOutcome::Left::OtherFile:
        // The output holds the name; the other program's file stands aside and is its data.
        message = Localize("error_other_file_aside") + " " + outcome.output + "\n" +
                  Localize("error_other_file_stands_at") + " " + outcome.leftPath;
        break;
    case WriteOutcome::Left::ReplacedFile:
        message = Localize("error_replaced_file_left") + " " + outcome.leftPath + reason;
        break;
    default:
        // Left empty here so that the first of the access and sync lines below takes the reason.
        if (outcome.unsynced || outcome.accessNotGiven) {
            break;
        }
        if (inPlace && errnoValue && error.code().value() == EEXIST) {
            message = Localize("error_file_changed_during_run") + " " + inputPath;
        } else if (inPlace && errnoValue && error.code().value() == ESTALE) {
            message = Localize("error_file_written_during_run") + " " + inputPath;
        } else {
            message = FileFailureMessage(error, inputPath, failed, true);
        }
        break;
    }
    // The states of an output that holds its name, each on a line of its own; the reason goes
    // with the first.
    const auto add = [&message, &reason](const std::string& line) {
        // For example, with both flags set and no earlier text: the access line with the reason,
        // the expected mode, then the not-on-disk line.
        message += message.empty() ? line + reason : "\n" + line;
    };
    if (outcome.accessNotGiven) {
        char mode[8];
        // Keeps the permission and special bits and prints four octal digits: a mode of 0100600
        // gives 0600.
        std::snprintf(mode, sizeof mode, "%04o", outcome.finalMode & 07777u);
        add(Localize("error_access_not_given") + " " + outcome.output);
        message += "\n" + Localize("access_should_be") + " " + mode;
    }
    if (outcome.unsynced) {
        add(Localize("error_not_on_disk") + " " + outcome.output);
    }
    // A WriteFailure reports a leftover only through an UnfinishedOutput outcome; other errors ask
    // the engine.
    const std::string left = write != nullptr ? (outcome.left == WriteOutcome::Left::UnfinishedOutput ? outcome.leftPath : "")
                                              : engine.LeftBehind();
    if (!left.empty()) {
        message += "\n" + Localize("error_output_left_behind") + " " + left;
    }
    return message;
}

std::string EncryptionStateMessage(const FileInfo& info, const std::string& path)
{
    const std::string failed = Localize("error_encryption_state") + " " + path;
    // An error of zero means the examination did not fail on a system call, so no reason follows.
    return info.error != 0 ? failed + " (" + ErrorReason(info.error) + ")" : failed;
}

}  // namespace vexmor::obpyx
