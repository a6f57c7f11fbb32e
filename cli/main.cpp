// Entry of the command-line program: one command per call, exit code 0 on success and 1 on
// every failure. Everything the program shows goes to standard output.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Command.h"
#include "CommandError.h"
#include "CommandLineParser.h"
#include "Config.h"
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
    // Any failure while the translations, the keyring secret holder, the settings folder or
    // the key database are set up ends the program without a message of its own.
    try {
        InitLocalizer();
        ob_syslog_logger_install();
        ob_log(OB_LOGGER(), OB_LOG_INFO, "Ombrelune Pyxcommand line tool %d.%d.%d.%d started",
               OMBRELUNE_VERSION_MAJOR, OMBRELUNE_VERSION_MINOR, OMBRELUNE_VERSION_PATCH,
               OMBRELUNE_VERSION_TWEAK);

        // The keyring is asked when a command first opens the key database, not before: work
        // with a password alone goes on when the keyring cannot give the database's secret, and
        // a command that needs the database says why it cannot be opened.
        UserSecret secret(kSecretEntryName);
        const std::filesystem::path configPath = GetConfigFilePath();
        Config config(configPath.string(), &secret);
        return Run(config, argc, argv);
    } catch (...) {
        return 1;
    }
}
