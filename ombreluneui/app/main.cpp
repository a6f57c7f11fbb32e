// Entry of the desktop program: termination signals held back until the application object
// watches them, wx assertions off, wx's own log messages from level Info, then the wx entry with
// the application object.
#include "OmbreluneUIApp.h"
#include "TerminationSignals.h"

#include <wx/log.h>

wxIMPLEMENT_APP_NO_MAIN(vexmor::obpyx::OmbreluneUIApp);

int main(int argc, char** argv) {
    // A termination signal that comes before the event loop can take it waits for it.
    vexmor::obpyx::TerminationSignals::HoldBack();
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
