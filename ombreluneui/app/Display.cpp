#include "Display.h"

#include <gdk/gdk.h>
#include <glib.h>

namespace vexmor::obpyx {

bool OpenDisplay(int& argc, char**& argv) {
    // GDK alone: GTK's own initialisation stays wx's (which first keeps GTK from setting the
    // locale), and finds this display open. The program name, which GDK gives the display's
    // windows as their class, is set as GTK sets it.
    if (g_get_prgname() == nullptr && argc > 0 && argv[0] != nullptr) {
        gchar* name = g_path_get_basename(argv[0]);
        g_set_prgname(name);
        g_free(name);
    }
    return gdk_init_check(&argc, &argv) != FALSE;
}

}  // namespace vexmor::obpyx
