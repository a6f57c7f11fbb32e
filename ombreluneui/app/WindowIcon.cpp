#include "WindowIcon.h"

#include "wxHelper.h"
#include "ob_logger.h"

#include <gtk/gtk.h>

OB_LOG_CATEGORY("UI")

namespace vexmor::obpyx {

void InstallWindowIcon() {
    // One default for all of them: the message boxes and the file chooser are the toolkit's own
    // windows, which the program cannot give an icon one by one.
    const std::string path = wxHelper::ToUtf8(wxHelper::GetProgramIconPath());
    GError* error = nullptr;
    if (!gtk_window_set_default_icon_from_file(path.c_str(), &error)) {
        ob_log(OB_LOGGER(), OB_LOG_ERROR, "The program's icon %s cannot be loaded: %s", path.c_str(),
               error != nullptr ? error->message : "unknown error");
        if (error != nullptr) g_error_free(error);
    }
}

}  // namespace vexmor::obpyx
