// What the Controller tells the user: message boxes, desktop notifications and the splash
// screen, the texts of the failures it reports, and the failed write-backs of viewing copies.
#include "Controller.h"

#include "ErrorReason.h"
#include "Localizer.h"
#include "ModalScope.h"
#include "Paths.h"
#include "SecretState.h"
#include "wxHelper.h"

#include "ob_logger.h"

#include <wx/frame.h>
#include <wx/splash.h>

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <system_error>

OB_LOG_CATEGORY("UI Controller")

namespace vexmor::obpyx {

void Controller::ShowMessage(const std::string& text, bool isError) {
    if (splashScreen && splashScreen->IsShown()) splashScreen->Show(false);
    wxWindow* parent = UsableParent(app->GetTopWindow());
    try {
        const wxString caption = wxHelper::FromUtf8(model->GetProgramName());
        const wxString message = wxHelper::FromUtf8(text);
        ModalScope modal(modalDepth);
        services.messageBox->Show(message, caption, isError ? wxICON_ERROR : wxICON_INFORMATION, parent);
    } catch (const std::system_error& error) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "Cannot show message: ErrorCode %d - %s", error.code().value(), error.what());
    }
    LeaveModal();
    if (cryptView) services.windows->UpdateMainWindow(cryptView.get());
    AfterWindowClosed();
}

std::string Controller::KeyDatabaseProblem() {
    std::string database;
    try {
        database = GetConfigFilePath().string();
    } catch (const std::exception&) {
        // The message stands without the path.
    }
    const auto named = [&](const std::string& text) { return database.empty() ? text : text + " " + database; };
    if (const int error = config->GetLastError()) {
        return named(Localize("error_key_database")) + " (" + ErrorReason(error) + ")";
    }
    if (const char* key = SecretStateMessageKey(config->GetSecretState())) return named(Localize(key));
    return std::string();
}

void Controller::ShowCriticalMessage(const std::string& text) {
    ShowMessage(text, true);
    // A box closed because the program is ending (Quit, a termination signal) ends it as Quit
    // does.
    if (!cryptView && model->launchMode != static_cast<std::int32_t>(LaunchMode::ViewFile) && !stopRequested.load()) {
        services.processExit->Exit(1);
    }
}

void Controller::ShowError(const char* key) { ShowMessage(Localize(key), true); }

void Controller::ShowCriticalError(const char* key) { ShowCriticalMessage(Localize(key)); }

void Controller::ShowSplashScreen() {
    std::unique_ptr<wxBitmap> bitmap = wxHelper::GetSplashBitmap();
    if (!bitmap || !bitmap->IsOk()) return;  // the loader has logged why
    splashScreen = new wxSplashScreen(*bitmap, wxSPLASH_CENTRE_ON_SCREEN | wxSPLASH_TIMEOUT, 750, nullptr, wxID_ANY,
                                      wxDefaultPosition, wxDefaultSize, wxSIMPLE_BORDER | wxSTAY_ON_TOP);
}

void Controller::ShowNotification(const std::string& title, const std::string& message) {
    services.notifier->Show(wxHelper::FromUtf8(title), wxHelper::FromUtf8(message), wxICON_INFORMATION);
}

void Controller::Tell(const std::string& title, const std::string& message, bool isError) {
    // Without a notification service the user still learns of it, from a box.
    if (!services.notifier->Show(wxHelper::FromUtf8(title), wxHelper::FromUtf8(message),
                                 isError ? wxICON_ERROR : wxICON_INFORMATION)) {
        ShowMessage(message, isError);
    }
}

namespace {

wxString WriteBackReason(const WriteBackFailure& failure) {
    switch (failure.reason) {
    case WriteBackFailure::Reason::KeyMissing: return wxHelper::Localize("write_back_key_missing");
    case WriteBackFailure::Reason::NotTheOpenedFile:
        if (!failure.foundPath.empty() && failure.foundPath != failure.encryptedPath) {
            return wxString::Format(wxHelper::Localize("write_back_leads_elsewhere"),
                                    wxHelper::FromUtf8(failure.foundPath));
        }
        return wxHelper::Localize("write_back_not_the_file");
    case WriteBackFailure::Reason::ChangedSince: return wxHelper::Localize("write_back_changed_since");
    case WriteBackFailure::Reason::WrittenAnew: return wxHelper::Localize("write_back_written_anew");
    case WriteBackFailure::Reason::LinkInPlace: return wxHelper::Localize("write_back_link_in_place");
    case WriteBackFailure::Reason::FolderReplaced: return wxHelper::Localize("write_back_folder_replaced");
    case WriteBackFailure::Reason::KeyDatabaseClosed:
        switch (failure.keyring) {
        case SecretState::NoService: return wxHelper::Localize("write_back_keyring_unavailable");
        case SecretState::Locked: return wxHelper::Localize("write_back_keyring_locked");
        case SecretState::Lost: return wxHelper::Localize("write_back_secret_lost");
        case SecretState::NoAnswer: return wxHelper::Localize("write_back_keyring_no_answer");
        default: return wxHelper::Localize("write_back_keyring_failed");
        }
    case WriteBackFailure::Reason::KeyDatabaseFailed:
        return wxString::Format(wxHelper::Localize("write_back_key_database_failed"),
                                wxHelper::FromUtf8(ErrorReason(failure.error != 0 ? failure.error : EIO)));
    case WriteBackFailure::Reason::Unreadable:
        return wxString::Format(wxHelper::Localize("write_back_unreadable"),
                                wxHelper::FromUtf8(ErrorReason(failure.error != 0 ? failure.error : EIO)));
    case WriteBackFailure::Reason::WrittenNotClean:
    case WriteBackFailure::Reason::SystemError:
    case WriteBackFailure::Reason::MadeAnew:
    case WriteBackFailure::Reason::KeptAside:
    case WriteBackFailure::Reason::FilesBeside: break;
    }
    if (failure.error == EMLINK) return wxHelper::Localize("write_back_links");
    if (failure.error == EACCES || failure.error == EPERM) return wxHelper::Localize("write_back_not_permitted");
    return wxHelper::FromUtf8(ErrorReason(failure.error != 0 ? failure.error : EIO));
}

// A write-back whose changes went into the encrypted file, which holds its name, but which could
// not end as it should: what stands beside the file, and whether it is known to be on disk.
wxString WrittenNotCleanText(const WriteBackFailure& failure) {
    const wxString reason = wxHelper::FromUtf8(ErrorReason(failure.error != 0 ? failure.error : EIO));
    wxString what;
    if (failure.left == WriteOutcome::Left::OtherFile) {
        what = wxString::Format(wxHelper::Localize("write_back_other_file_aside"), wxHelper::FromUtf8(failure.leftPath));
    } else if (failure.left == WriteOutcome::Left::ReplacedFile) {
        what = wxString::Format(wxHelper::Localize("write_back_old_file_left"), reason,
                                wxHelper::FromUtf8(failure.leftPath));
    }
    if (failure.accessNotGiven) {
        const wxString access = wxString::Format(wxHelper::Localize("write_back_access_not_given"), reason,
                                                 wxString::Format("%04o", failure.finalMode & 07777u));
        what = what.empty() ? access : what + " " + access;
    }
    if (failure.unsynced) {
        const wxString synced = wxString::Format(wxHelper::Localize("write_back_not_on_disk"),
                                                 reason);
        what = what.empty() ? synced : what + " " + synced;
    }
    return wxString::Format(wxHelper::Localize("write_back_written_not_clean"),
                            wxHelper::FromUtf8(failure.encryptedPath), what);
}

// No later save of the copy gets past these refusals until the user acts: what stands at the
// path stays as it is, and so does the record of the file the copy came from.
bool WaitsForTheUser(WriteBackFailure::Reason reason) {
    switch (reason) {
    case WriteBackFailure::Reason::NotTheOpenedFile:
    case WriteBackFailure::Reason::ChangedSince:
    case WriteBackFailure::Reason::WrittenAnew: return true;
    default: return false;
    }
}

}  // namespace

void Controller::ShowWriteBackFailures() {
    for (const WriteBackFailure& failure : model->TakeWriteBackFailures()) {
        // Three things told on this road are no failures: a file made anew, a file kept aside,
        // files beside an expired copy.
        if (failure.reason == WriteBackFailure::Reason::MadeAnew) {
            const wxString text = wxString::Format(wxHelper::Localize("write_back_made_anew"),
                                                   wxHelper::FromUtf8(failure.encryptedPath));
            Tell(Localize("notification_write_back_made_anew"), wxHelper::ToUtf8(text), false);
            continue;
        }
        if (failure.reason == WriteBackFailure::Reason::KeptAside) {
            const wxString text = wxString::Format(wxHelper::Localize("copy_kept_aside"),
                                                   wxHelper::FromUtf8(failure.encryptedPath),
                                                   wxHelper::FromUtf8(failure.copyPath));
            Tell(Localize("notification_copy_kept_aside"), wxHelper::ToUtf8(text), false);
            continue;
        }
        if (failure.reason == WriteBackFailure::Reason::FilesBeside) {
            wxString files;
            for (const std::string& file : failure.besideFiles) {
                if (!files.empty()) files += ", ";
                files += wxHelper::FromUtf8(file);
            }
            const wxString text = wxString::Format(wxHelper::Localize("files_beside_copy"),
                                                   wxHelper::FromUtf8(failure.copyPath),
                                                   wxHelper::FromUtf8(failure.encryptedPath), files);
            Tell(Localize("notification_files_beside_copy"), wxHelper::ToUtf8(text), false);
            continue;
        }
        // The user learns where the changes are and what to do when no later try would help.
        const char* key = WaitsForTheUser(failure.reason) ? "error_write_back_waits" : "error_write_back";
        wxString text = failure.reason == WriteBackFailure::Reason::WrittenNotClean
                            ? WrittenNotCleanText(failure)
                            : wxString::Format(wxHelper::Localize(key), wxHelper::FromUtf8(failure.encryptedPath),
                                               WriteBackReason(failure), wxHelper::FromUtf8(failure.copyPath));
        if (failure.left == WriteOutcome::Left::UnfinishedOutput && !failure.leftPath.empty()) {
            text += " " + wxString::Format(wxHelper::Localize("write_back_output_left"),
                                           wxHelper::FromUtf8(failure.leftPath));
        }
        if (services.notifier->Show(wxHelper::Localize("notification_write_back_failed"), text, wxICON_ERROR))
            continue;
        // Without a notification service the user learns of it from a box.
        QueueWriteBackBox(failure.copyPath, wxHelper::ToUtf8(text));
    }
    ShowWriteBackBoxes();
}

void Controller::QueueWriteBackBox(const std::string& copyPath, const std::string& text) {
    // A copy that fails again and again (each save of an editor) gets one box: the open box
    // already tells this, and a waiting box of the copy takes the latest word.
    if (writeBackBoxOpen && shownWriteBackBox.copyPath == copyPath && shownWriteBackBox.text == text) return;
    for (WriteBackBox& box : writeBackBoxes) {
        if (box.copyPath == copyPath) {
            box.text = text;
            return;
        }
    }
    writeBackBoxes.push_back({copyPath, text});
}

void Controller::ShowWriteBackBoxes() {
    // One box at a time, in the order the failures came: failures reported while a box is open
    // (its loop delivers them) wait for it instead of opening a box on top of it.
    if (writeBackBoxOpen) return;
    struct Closed {
        bool& open;
        ~Closed() { open = false; }
    } closed{writeBackBoxOpen};
    while (!writeBackBoxes.empty() && !stopRequested.load()) {
        shownWriteBackBox = std::move(writeBackBoxes.front());
        writeBackBoxes.pop_front();
        writeBackBoxOpen = true;
        ShowMessage(shownWriteBackBox.text, true);
        writeBackBoxOpen = false;
    }
}

void Controller::ShowCommandLineError(const std::vector<std::string>& args) {
    if (args.size() == 1) {
        struct stat status;
        const int error = ::lstat(args[0].c_str(), &status) == 0 ? 0 : errno;
        if (error == ENOENT || error == ENOTDIR) {
            // A file that is gone (a stale entry opened): named.
            ShowCriticalMessage(wxHelper::ToUtf8(
                wxString::Format(wxHelper::Localize("error_command_line_missing"), wxHelper::FromUtf8(args[0]))));
            return;
        }
        // A path the system cannot look up: named, with the reason.
        if (error != 0) {
            ShowCriticalMessage(wxHelper::ToUtf8(wxString::Format(wxHelper::Localize("error_command_line_reason"),
                                                                  wxHelper::FromUtf8(args[0]),
                                                                  wxHelper::FromUtf8(ErrorReason(error)))));
            return;
        }
        // Something stands there, but no regular file: a link that leads nowhere is a file that
        // is gone; a named pipe, a socket, a device or a folder is named as what it is not.
        struct stat target;
        if (::stat(args[0].c_str(), &target) != 0) {
            if (errno == ENOENT) {
                ShowCriticalMessage(wxHelper::ToUtf8(wxString::Format(
                    wxHelper::Localize("error_command_line_missing"), wxHelper::FromUtf8(args[0]))));
            } else {
                ShowCriticalMessage(wxHelper::ToUtf8(
                    wxString::Format(wxHelper::Localize("error_command_line_reason"), wxHelper::FromUtf8(args[0]),
                                     wxHelper::FromUtf8(ErrorReason(errno)))));
            }
            return;
        }
        // The path is what was double-clicked or dropped on the program's icon: it is named
        // with what it is not, without speaking of a command line.
        if (!S_ISREG(target.st_mode)) {
            ShowCriticalMessage(wxHelper::ToUtf8(wxString::Format(wxHelper::Localize("error_cannot_open_file"),
                                                                  wxHelper::FromUtf8(args[0]),
                                                                  wxHelper::Localize("reason_not_regular"))));
            return;
        }
    }
    ShowCriticalError("error_command_line");
}

void Controller::ShowEncryptionStateError(const std::vector<std::string>& args) {
    int error = 0;
    std::string path;
    if (args.size() != 1 || !ReadEncryptionStateArgument(args[0], error, path)) {
        ShowError("error_encryption_state");
        return;
    }
    ShowEncryptionStateError(path, error);
}

void Controller::ShowEncryptionStateError(const std::string& path, int error) {
    ShowMessage(wxHelper::ToUtf8(wxString::Format(wxHelper::Localize("error_encryption_state_file"),
                                                  wxHelper::FromUtf8(path),
                                                  wxHelper::FromUtf8(ErrorReason(error != 0 ? error : EIO)))),
                true);
}

void Controller::ShowUnusableFileName() {
    std::string text = Localize("error_file_name_encoding");
    const std::size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, wxHelper::EscapeNonUtf8(model->refusedName));
    ShowCriticalMessage(text);
}

void Controller::ShowCreateFailed(const FileJob* job) {
    if (job && !job->written.output.empty()) {
        // The output holds its name: what stands beside it, or what it lacks.
        const WriteOutcome& written = job->written;
        const wxString reason = wxHelper::FromUtf8(ErrorReason(job->error != 0 ? job->error : EIO));
        wxString what;
        const auto add = [&what](const wxString& part) { what = what.empty() ? part : what + " " + part; };
        if (written.left == WriteOutcome::Left::OtherFile) {
            add(wxString::Format(wxHelper::Localize("write_back_other_file_aside"), wxHelper::FromUtf8(written.leftPath)));
        } else if (written.left == WriteOutcome::Left::ReplacedFile) {
            add(wxString::Format(wxHelper::Localize("output_old_file_left"), reason, wxHelper::FromUtf8(written.leftPath)));
        }
        if (written.accessNotGiven) {
            add(wxString::Format(wxHelper::Localize("write_back_access_not_given"), reason,
                                 wxString::Format("%04o", written.finalMode & 07777u)));
        }
        if (written.unsynced) add(wxString::Format(wxHelper::Localize("write_back_not_on_disk"), reason));
        ShowCriticalMessage(wxHelper::ToUtf8(wxString::Format(wxHelper::Localize("output_written_not_clean"),
                                                              wxHelper::FromUtf8(written.output), what)));
        return;
    }
    if (job && job->written.left == WriteOutcome::Left::UnfinishedOutput && !job->written.leftPath.empty() &&
        job->error != 0 && !job->output.empty()) {
        // Which file could not be created, why, and the unfinished output to delete.
        const wxString text = wxString::Format(wxHelper::Localize("error_create_file"), wxHelper::FromUtf8(job->output),
                                               wxHelper::FromUtf8(ErrorReason(job->error))) +
                              " " + wxString::Format(wxHelper::Localize("write_back_output_left"),
                                                     wxHelper::FromUtf8(job->written.leftPath));
        ShowCriticalMessage(wxHelper::ToUtf8(text));
        return;
    }
    if (job && job->error == kLinkRefused && !job->refusedLink.path.empty()) {
        // A symbolic link someone else may have put there was not followed: which, whose and why.
        const wxString text = wxString::Format(wxHelper::Localize(RefusedLinkMessageKey(job->refusedLink)),
                                               wxHelper::FromUtf8(job->refusedLink.path),
                                               wxHelper::FromUtf8(UserName(job->refusedLink.owner)));
        ShowCriticalMessage(wxHelper::ToUtf8(text));
    } else if (job && job->error != 0 && !job->failedFolder.empty()) {
        const wxString text = wxString::Format(wxHelper::Localize("error_create_folder"),
                                               wxHelper::FromUtf8(job->failedFolder),
                                               wxHelper::FromUtf8(ErrorReason(job->error)));
        ShowCriticalMessage(wxHelper::ToUtf8(text));
    } else if (job && job->error != 0 && !job->output.empty()) {
        // Which file could not be created, and why.
        const wxString text = wxString::Format(wxHelper::Localize("error_create_file"), wxHelper::FromUtf8(job->output),
                                               wxHelper::FromUtf8(ErrorReason(job->error)));
        ShowCriticalMessage(wxHelper::ToUtf8(text));
    } else {
        ShowCriticalError("error_create");
    }
}

void Controller::ShowLaunchFailed(const std::string& source, const std::string& noApplicationFor) {
    const wxString text =
        noApplicationFor.empty()
            ? wxString::Format(wxHelper::Localize("error_launch_application_file"), wxHelper::FromUtf8(source))
            : wxString::Format(wxHelper::Localize("error_launch_application_no_app"), wxHelper::FromUtf8(source),
                               wxHelper::FromUtf8(noApplicationFor));
    ShowMessage(wxHelper::ToUtf8(text), true);
}

void Controller::ShowEarlierCopyKept(const std::string& copyPath, const std::string& source) {
    const wxString text = wxString::Format(wxHelper::Localize("error_earlier_copy_kept"), wxHelper::FromUtf8(copyPath),
                                           wxHelper::FromUtf8(source));
    ShowMessage(wxHelper::ToUtf8(text), true);
}

}  // namespace vexmor::obpyx
