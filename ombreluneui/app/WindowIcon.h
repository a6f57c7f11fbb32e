// The program's icon on every window it shows: the main window, the dialogs, the message boxes and
// the splash screen, in the title bar, the task bar and the window switcher.
#pragma once

namespace vexmor::obpyx {

// Makes the program's icon the default icon of every top-level window the toolkit creates from
// now on. Without an icon file (a program that is neither installed nor next to its images) the
// windows keep the desktop's generic icon; that is logged.
void InstallWindowIcon();

}  // namespace vexmor::obpyx
