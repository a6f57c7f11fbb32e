// Free functions between the wx world of wide strings and bitmaps and the rest of the program,
// whose text is UTF-8: text conversion, translated texts, and the installed documents and images
// (installed folder first: below the program's own prefix, then below /usr; else the folder of
// the running program).
#pragma once

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/string.h>

#include <memory>
#include <string>

namespace vexmor::obpyx::wxHelper {

// UTF-8 bytes of text; "" when it cannot be converted.
std::string ToUtf8(const wxString& text);
// text decoded from UTF-8, its whole length (embedded zero bytes included).
wxString FromUtf8(const std::string& text);
// Whether bytes are valid UTF-8 text.
bool IsUtf8(const std::string& bytes);
// bytes as valid UTF-8 text for a message: the valid parts as they are, every byte that is not
// part of valid UTF-8 as \xNN (two upper-case hexadecimal digits).
std::string EscapeNonUtf8(const std::string& bytes);
// Plain text as markup (notification bodies) must carry it to be shown as it stands: "&", "<" and
// ">" written as "&amp;", "&lt;" and "&gt;".
wxString EscapeMarkup(const wxString& text);
// The translated text of key, decoded from UTF-8 up to its first zero byte.
wxString Localize(const std::string& key);
// "<prefix>/share/doc/obpyx/" + name when it exists, where prefix is the parent of the program's
// folder and then "/usr"; else the program's folder + "/" + name. With isKey, name is a
// translation key whose text is the file name.
wxString GetDocumentPath(const std::string& name, bool isKey);
// The PNG image name from "<prefix>/share/obpyx/" (the same prefixes as for documents) or the
// program's folder; never null, but not valid (and logged) when it could not be loaded.
std::unique_ptr<wxBitmap> LoadBitmap(const std::string& name);
std::unique_ptr<wxImage> GetHeaderImage();
std::unique_ptr<wxBitmap> GetCogBitmap(bool white);
std::unique_ptr<wxBitmap> GetSplashBitmap();
// The path of the program's own icon (256 x 256 PNG): installed in the hicolor icon theme below the
// program's prefix or /usr, else next to the running program.
wxString GetProgramIconPath();

}  // namespace vexmor::obpyx::wxHelper
