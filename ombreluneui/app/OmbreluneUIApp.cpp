#include "OmbreluneUIApp.h"
#include "WindowIcon.h"

#include "Localizer.h"
#include "Paths.h"
#include "SecretState.h"
#include "wxHelper.h"

#include "ob_botan.h"
#include "ob_logger.h"

#include <wx/image.h>

#include <chrono>
#include <clocale>
#include <optional>

OB_LOG_CATEGORY("UI")

namespace vexmor::obpyx {
namespace {

// How long a keyring call may wait for its answer once the program ends: a keyring that is
// stopped or hangs must not hold the end up (a logout waits for it). A save that cannot be
// written back for want of the key stays on disk with its record, for the next start.
constexpr std::chrono::seconds kKeyringWaitWhileEnding{3};

}  // namespace

std::vector<std::string> OmbreluneUIApp::argumentBytes;

void OmbreluneUIApp::KeepArgumentBytes(std::vector<std::string> bytes) { argumentBytes = std::move(bytes); }

OmbreluneUIApp::OmbreluneUIApp()
    : userSecret(kSecretEntryName),
      prefetchedSecret(&userSecret),
      config(GetConfigFilePath().string(), &prefetchedSecret),
      lockedConfig(&config, &prefetchedSecret),
      engine(&lockedConfig),
      model(&lockedConfig, &engine),
      tempDirListener(&lockedConfig, &engine),
      application(this),
      controller(&model, &lockedConfig, &engine, &tempDirListener, MakeServices()) {
    // Failed write-backs reach the user through the Model, from whichever thread tried them.
    tempDirListener.SetFailureReporter([this](const WriteBackFailure& failure) { model.ReportWriteBackFailure(failure); });
    std::setlocale(LC_ALL, "");
}

OmbreluneUIApp::~OmbreluneUIApp() = default;

ControllerServices OmbreluneUIApp::MakeServices() {
    ControllerServices services;
    services.application = &application;
    services.messageBox = &messageBox;
    services.processExit = &processExit;
    services.notifier = &notifier;
    services.launcher = &launcher;
    services.fileSelector = &fileSelector;
    services.windows = &windowFactory;
    services.instanceLock = &instanceChecker;
    services.channel = &channelFactory;
    return services;
}

bool OmbreluneUIApp::OnInit() {
    ob_syslog_logger_install();
    ob_log(OB_LOGGER(), OB_LOG_INFO, "Ombrelune Pyx UI app %d.%d.%d.%d started", OMBRELUNE_VERSION_MAJOR,
           OMBRELUNE_VERSION_MINOR, OMBRELUNE_VERSION_PATCH, OMBRELUNE_VERSION_TWEAK);
    ob_log(OB_LOGGER(), OB_LOG_DEBUG, "Verbose logging is enabled.");
    InitLocalizer();
    SetAppDisplayName(wxHelper::FromUtf8(model.GetProgramName()));
    wxInitAllImageHandlers();
    InstallWindowIcon();
    ob_register_botan_providers();
    if (arguments.empty()) {
        for (int i = 0; i < argc; ++i) arguments.Add(argv[i]);
        // wx holds text: a file name that is not valid UTF-8 reached it in a printable form,
        // which names no file. The program cannot carry such a name through its windows, the
        // viewing road and the desktop services, so it is refused rather than taken as another.
        if (argumentBytes.size() > 1 && !wxHelper::IsUtf8(argumentBytes[1])) unusableFileName = argumentBytes[1];
    }
    // A termination signal ends the program as Quit does, inside the event loop.
    signals = std::make_unique<TerminationSignals>([this] {
        userSecret.LimitWaits(kKeyringWaitWhileEnding);
        controller.Quit();
    });
    return true;
}

int OmbreluneUIApp::OnRun() {
    // A start for viewing while a viewing instance runs hands its file over first: it needs no
    // key, and the keyring may be slow to answer or hang.
    if (!unusableFileName) {
        if (const std::optional<std::string> path = model.FileToView(arguments)) {
            if (controller.HandOverToRunningInstance(*path)) return 0;
        }
    }
    model.LoadKeys();
    // Every task of the program needs the key database. When the keyring could not give its
    // secret while the Model read the key list (no Secret Service, a locked keyring, a lost
    // secret), the program says which, with advice that fits, and ends, changing nothing: a
    // lost secret is never replaced, since a new one could never read the database. What the
    // keyring said then is used, so it is not asked twice.
    if (const char* key = SecretStateMessageKey(config.GetSecretState())) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "The key database cannot be opened: %s", key);
        messageBox.Show(wxHelper::Localize(key) + " " + wxHelper::FromUtf8(GetConfigFilePath().string()),
                        wxHelper::FromUtf8(model.GetProgramName()), wxICON_ERROR, nullptr);
        return 1;
    }
    if (unusableFileName) {
        model.RefuseFileName(*unusableFileName);
    } else if (!arguments.empty()) {
        model.ProcessCommandLine(arguments);
    }
    return wxApp::OnRun();
}

int OmbreluneUIApp::OnExit() {
    // No signal reaction is queued any more; the worker ends before the last scan, so that a
    // copy it is writing is not taken for an edit.
    signals.reset();
    userSecret.LimitWaits(kKeyringWaitWhileEnding);
    controller.StopWorker();
    tempDirListener.Stop();
    ob_logger_release(OB_LOGGER());
    return wxApp::OnExit();
}

}  // namespace vexmor::obpyx
