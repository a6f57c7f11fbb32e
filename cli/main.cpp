// Entry of the command-line program: one command per call, exit code 0 on success and 1 on
// every failure. Everything the program shows goes to standard output. A settings folder that
// cannot be found, made or examined is told with its reason before any command runs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Command.h"
#include "CommandError.h"
#include "CommandLineParser.h"
#include "Config.h"
#include "FileFailureMessage.h"
#include "Localizer.h"
#include "Paths.h"
#include "UserSecret.h"
#include "ob_logger.h"

using namespace vexmor::obpyx;

OB_LOG_CATEGORY("CLI")

namespace {

void PrintLine(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The settings folder, which holds the key database, cannot be found, made or examined.
std::string SettingsFolderFailure(const std::filesystem::filesystem_error& error)
{
    if (error.path1().empty()) {
        return Localize("error_no_settings_folder");
    }
    return FailureWithReason(error, Localize("error_settings_folder") + " " + error.path1().string());
}

int Run(IConfig& config, int argc, char** argv)
{
    try {
        std::unique_ptr<Command> command = ParseCommandLine(config, argc, argv);
        command->Execute();
        return 0;
    } catch (const CommandError& error) {
        // The command (and every pass-phrase it held) is gone by now.
        PrintLine("");
        PrintLine(error.GetMessage());
        return 1;
    } catch (...) {
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // A command works on one file, whose keys take a few dozen KiB of the crypto library's
    // locked memory. The library locks 512 KiB by default, page by page between guard pages, at
    // the first key and unlocks it at exit, which costs a short command more than its whole file
    // work; 128 KiB (32 pages) still holds every key of a command. A size set by the user stays.
    setenv("BOTAN_MLOCK_POOL_SIZE", "128", 0);
    try {
        InitLocalizer();
        ob_syslog_logger_install();
        ob_log(OB_LOGGER(), OB_LOG_INFO, "Ombrelune Pyxcommand line tool %d.%d.%d.%d started",
               OMBRELUNE_VERSION_MAJOR, OMBRELUNE_VERSION_MINOR, OMBRELUNE_VERSION_PATCH,
               OMBRELUNE_VERSION_TWEAK);

        // The keyring is asked when a command first opens the key database, not before: work
        // with a password alone goes on when the keyring cannot give the database's secret, and
        // a command that needs the database says why it cannot be opened. A session bus that
        // ends while the keyring is asked is such a case, not the end of the program.
        UserSecret secret(kSecretEntryName, UserSecret::BusEnd::FailsTheCall);
        std::filesystem::path configPath;
        try {
            configPath = GetConfigFilePath();
        } catch (const std::filesystem::filesystem_error& error) {
            PrintLine("");
            PrintLine(SettingsFolderFailure(error));
            return 1;
        }
        Config config(configPath.string(), &secret);
        return Run(config, argc, argv);
    } catch (...) {
        return 1;
    }
}
