// Whether the desktop program has a display to show its windows on.
#pragma once

namespace vexmor::obpyx {

// Opens the display (X11 or Wayland) the way the toolkit does at its initialisation, taking the
// toolkit's own options (--display) out of argc and argv. False when none can be opened.
bool OpenDisplay(int& argc, char**& argv);

}  // namespace vexmor::obpyx
