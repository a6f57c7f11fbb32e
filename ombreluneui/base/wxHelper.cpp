#include "wxHelper.h"

#include "Localizer.h"
#include "ob_logger.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/strconv.h>

#include <sys/stat.h>

OB_LOG_CATEGORY("wxHelper")

namespace vexmor::obpyx::wxHelper {
namespace {

// The installed folders, below a prefix: the prefix of the running program first (the parent of
// its folder, so a program in /usr/local/bin reads /usr/local/share/obpyx and never an older copy
// in /usr), then /usr.
constexpr const char* kImageFolder = "share/obpyx/";
constexpr const char* kDocumentFolder = "share/doc/obpyx/";
constexpr const char* kSystemPrefix = "/usr/";

bool EntryExists(const wxString& path) {
    struct stat status;
    return ::stat(path.utf8_str().data(), &status) == 0;
}

// The installed folder + name below the program's prefix when that entry exists; else the same
// below /usr when it exists there; else the running program's folder + "/" + name.
wxString ResolveInstalled(const char* folder, const std::string& name) {
    const wxFileName executable(wxStandardPaths::Get().GetExecutablePath());
    const wxString programFolder = executable.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
    const wxString installed = FromUtf8(std::string(folder) + name);
    wxFileName prefix = wxFileName::DirName(programFolder);
    if (prefix.GetDirCount() > 0) {
        prefix.RemoveLastDir();
        const wxString underPrefix = prefix.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR) + installed;
        if (EntryExists(underPrefix)) return underPrefix;
    }
    const wxString underSystem = FromUtf8(kSystemPrefix) + installed;
    if (EntryExists(underSystem)) return underSystem;
    return programFolder + "/" + FromUtf8(name);
}

}  // namespace

std::string ToUtf8(const wxString& text) {
    wxMBConvUTF8 converter;
    const wxScopedCharBuffer buffer = text.mb_str(converter);
    if (!buffer.data() || (buffer.length() == 0 && !text.empty())) return std::string();
    return std::string(buffer.data(), buffer.length());
}

wxString FromUtf8(const std::string& text) {
    wxMBConvUTF8 converter;
    return wxString(text.data(), converter, text.size());
}

bool IsUtf8(const std::string& bytes) {
    return wxConvUTF8.ToWChar(nullptr, 0, bytes.data(), bytes.size()) != wxCONV_FAILED;
}

wxString EscapeMarkup(const wxString& text) {
    wxString escaped;
    escaped.reserve(text.length());
    for (const wxUniChar c : text) {
        if (c == '&') {
            escaped += "&amp;";
        } else if (c == '<') {
            escaped += "&lt;";
        } else if (c == '>') {
            escaped += "&gt;";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string EscapeNonUtf8(const std::string& bytes) {
    static const char* const hex = "0123456789ABCDEF";
    std::string text;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // One character of one to four bytes, the shortest piece that is valid UTF-8.
        std::size_t length = 1;
        while (length <= 4 && at + length <= bytes.size() && !IsUtf8(bytes.substr(at, length))) ++length;
        if (length <= 4 && at + length <= bytes.size()) {
            text.append(bytes, at, length);
            at += length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(bytes[at]);
        text += "\\x";
        text += hex[byte >> 4];
        text += hex[byte & 15];
        ++at;
    }
    return text;
}

wxString Localize(const std::string& key) {
    const std::string text = vexmor::obpyx::Localize(key);
    return FromUtf8(std::string(text.c_str()));
}

wxString GetDocumentPath(const std::string& name, bool isKey) {
    const std::string file = isKey ? vexmor::obpyx::Localize(name) : name;
    return ResolveInstalled(kDocumentFolder, file);
}

wxString GetProgramIconPath() {
    return ResolveInstalled("share/icons/hicolor/256x256/apps/", "ombreluneui.png");
}

std::unique_ptr<wxBitmap> LoadBitmap(const std::string& name) {
    auto bitmap = std::make_unique<wxBitmap>();
    const wxString path = ResolveInstalled(kImageFolder, name);
    bool loaded = false;
    {
        // A missing file is reported by the log line below, not by a wx message box.
        wxLogNull quiet;
        loaded = wxFileName::FileExists(path) && bitmap->LoadFile(path, wxBITMAP_TYPE_PNG);
    }
    if (!loaded) ob_log(OB_LOGGER(), OB_LOG_ERROR, "Failed loading image %s.", name.c_str());
    return bitmap;
}

std::unique_ptr<wxImage> GetHeaderImage() {
    std::unique_ptr<wxBitmap> bitmap = LoadBitmap("headerimage.png");
    if (!bitmap->IsOk()) return std::make_unique<wxImage>();
    return std::make_unique<wxImage>(bitmap->ConvertToImage());
}

std::unique_ptr<wxBitmap> GetCogBitmap(bool white) {
    return LoadBitmap(white ? "cog_white.png" : "cog.png");
}

std::unique_ptr<wxBitmap> GetSplashBitmap() {
    return LoadBitmap("splash.png");
}

}  // namespace vexmor::obpyx::wxHelper
