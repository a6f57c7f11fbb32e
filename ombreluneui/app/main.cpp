// Entry of the desktop program: termination signals held back until the application object
// watches them, wx assertions off, wx's own log messages from level Info, the display opened,
// then the wx entry with the application object and the arguments as the bytes given, which are
// then cleared from the process's argument list. Without a display the program says so on
// standard error and ends with 1, before anything else is done.
#include "Display.h"
#include "Localizer.h"
#include "OmbreluneUIApp.h"
#include "TerminationSignals.h"

#include "wxHelper.h"

#include "ob_utils.h"

#include <wx/log.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

wxIMPLEMENT_APP_NO_MAIN(vexmor::obpyx::OmbreluneUIApp);

int main(int argc, char** argv) {
    // A termination signal that comes before the event loop can take it waits for it.
    vexmor::obpyx::TerminationSignals::HoldBack();
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // File names are bytes: the arguments are kept as given. wx turns them into Unicode text and
    // would drop one that is not valid UTF-8, so that a file name could go missing and the
    // program start as if none were given; it gets such an argument in a printable form instead.
    std::vector<std::string> bytes(argv, argv + argc);
    std::vector<std::string> texts;
    for (const std::string& argument : bytes) {
        texts.push_back(vexmor::obpyx::wxHelper::IsUtf8(argument) ? argument
                                                                  : vexmor::obpyx::wxHelper::EscapeNonUtf8(argument));
    }
    std::vector<char*> textArgv;
    for (std::string& text : texts) textArgv.push_back(text.data());
    textArgv.push_back(nullptr);
    // wx would end the program with the toolkit's own words and exit code 255 when no display
    // can be opened, once the key database and the keyring had been asked. The toolkit's options
    // (--display) are taken out of the arguments here, as wx would take them out.
    const int givenCount = argc;
    char** displayArgv = textArgv.data();
    if (!vexmor::obpyx::OpenDisplay(argc, displayArgv)) {
        vexmor::obpyx::InitLocalizer();
        const std::string message = vexmor::obpyx::Localize("error_no_display") + "\n";
        std::fwrite(message.data(), 1, message.size(), stderr);
        return 1;
    }
    std::vector<std::string> kept;
    for (int i = 0; i < argc; ++i) {
        for (std::size_t j = 0; j < texts.size(); ++j) {
            if (displayArgv[i] == texts[j].data()) kept.push_back(bytes[j]);
        }
    }
    vexmor::obpyx::OmbreluneUIApp::KeepArgumentBytes(std::move(kept));
    // The program works on the copies from here on. The process's own argument list is what
    // every user of the machine reads (ps, /proc); a viewing instance runs for days and would
    // show the path of the first file it was started for all that time. It is overwritten.
    for (int i = 1; i < givenCount; ++i) {
        const std::size_t length = std::strlen(argv[i]);
        ob_wipe(argv[i], length, 0, length);
    }
    return wxEntry(argc, displayArgv);
}
