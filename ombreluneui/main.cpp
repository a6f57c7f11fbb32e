// Entry of the desktop program: wx assertions off, wx's own log messages from level Info, then
// the wx entry with the application object.
#include "OmbreluneUIApp.h"

#include <wx/log.h>

wxIMPLEMENT_APP_NO_MAIN(vexmor::obpyx::OmbreluneUIApp);

int main(int argc, char** argv) {
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
