#include "OpenFileChannel.h"

#include <wx/filename.h>

namespace vexmor::obpyx {

const char* const kOpenFileServiceName = "ObPyx_OpenFile_Service";
const char* const kOpenFileHost = "localhost";
const char* const kOpenFileTopic = "OpenFile";

wxString OpenFileServicePath() {
    return wxFileName(wxFileName::GetTempDir(), kOpenFileServiceName).GetFullPath();
}

}  // namespace vexmor::obpyx
