// The desktop program's application object: it owns every long-lived object of the program for
// the whole run and builds them in this order: keyring secret, key database (shared through a
// lock), crypto engine (shared through a lock), Model, observed-copy listener, single-instance
// lock, 'open file' channel factory, the desktop services and windows factory, Controller,
// argument list; it destroys them in the reverse order.
#pragma once

#include "Config.h"
#include "Controller.h"
#include "DesktopServices.h"
#include "InstanceLock.h"
#include "LockedConfig.h"
#include "LockedCryptoEngine.h"
#include "Model.h"
#include "OpenFileChannelFactory.h"
#include "TempDirListener.h"
#include "TerminationSignals.h"
#include "UserSecret.h"
#include "WindowFactory.h"

#include <wx/app.h>
#include <wx/arrstr.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexmor::obpyx {

class OmbreluneUIApp : public wxApp {
public:
    OmbreluneUIApp();
    ~OmbreluneUIApp() override;

    // The process arguments as the bytes given (file names are bytes), kept by the entry before
    // wx converts them to Unicode text.
    static void KeepArgumentBytes(std::vector<std::string> bytes);

    bool OnInit() override;
    int OnRun() override;
    int OnExit() override;

private:
    ControllerServices MakeServices();

    UserSecret userSecret;
    PrefetchedSecret prefetchedSecret;
    Config config;
    LockedConfig lockedConfig;
    LockedCryptoEngine engine;
    Model model;
    TempDirListener tempDirListener;
    InstanceLock instanceChecker;
    OpenFileChannelFactory channelFactory;
    WxApplication application;
    WxMessageBox messageBox;
    ProcessExit processExit;
    DesktopNotifier notifier;
    DefaultApplicationLauncher launcher;
    WxFileSelector fileSelector;
    WindowFactory windowFactory;
    Controller controller;
    wxArrayString arguments;
    // The file argument, when its name is not valid UTF-8.
    std::optional<std::string> unusableFileName;
    static std::vector<std::string> argumentBytes;
    std::unique_ptr<TerminationSignals> signals;
};

}  // namespace vexmor::obpyx

wxDECLARE_APP(vexmor::obpyx::OmbreluneUIApp);
