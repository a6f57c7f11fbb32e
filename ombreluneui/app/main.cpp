// Entry of the desktop program: termination signals held back until the application object
// watches them, wx assertions off, wx's own log messages from level Info, then the wx entry with
// the application object and the arguments as the bytes given, which are then cleared from the
// process's argument list.
#include "OmbreluneUIApp.h"
#include "TerminationSignals.h"

#include "wxHelper.h"

#include "ob_utils.h"

#include <wx/log.h>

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
    vexmor::obpyx::OmbreluneUIApp::KeepArgumentBytes(std::move(bytes));
    // The program works on the copies from here on. The process's own argument list is what
    // every user of the machine reads (ps, /proc); a viewing instance runs for days and would
    // show the path of the first file it was started for all that time. It is overwritten.
    for (int i = 1; i < argc; ++i) {
        const std::size_t length = std::strlen(argv[i]);
        ob_wipe(argv[i], length, 0, length);
    }
    return wxEntry(argc, textArgv.data());
}
