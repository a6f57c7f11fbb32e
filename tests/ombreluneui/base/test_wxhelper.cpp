// The desktop utilities: UTF-8 conversion both ways, translated texts, document paths and image
// loading (installed folders first: below the program's prefix, then below /usr; else the
// program's own folder). The program runs once per language; OB_EXPECT_LANGUAGE names the
// language its run was started with.
#include "Localizer.h"
#include "wxHelper.h"

#include <gtest/gtest.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/stdpaths.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vexmor::obpyx;

namespace {

std::string ProgramFolder() {
    return wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath().utf8_string();
}

bool Exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// Where the folder rule must find name: the installed folder when the file is there, else next
// to the program.
std::string Expected(const std::string& installedFolder, const std::string& name) {
    return Exists(installedFolder + name) ? installedFolder + name : ProgramFolder() + "/" + name;
}

// Runs command through the shell and returns its exit status, with everything it printed in output.
int RunCapturing(const std::string& command, std::string& output) {
    int status = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        status = pclose(pipe);
    }
    return status;
}

class ImageHandlers : public ::testing::Environment {
public:
    void SetUp() override {
        if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    }
};
const auto* const kImageHandlers = ::testing::AddGlobalTestEnvironment(new ImageHandlers);

}  // namespace

TEST(WxHelperText, Utf8RoundTripKeepsEveryCharacter) {
    struct Case {
        const wchar_t* text;
        std::string utf8;
    };
    const std::vector<Case> cases = {
        {L"", ""},
        {L"plain ASCII", "plain ASCII"},
        {L"Gr\u00FC\u00DFe", "Gr\xC3\xBC\xC3\x9F" "e"},
        {L"\u041A\u043B\u044E\u0447", "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87"},          // Cyrillic
        {L"\u65E5\u672C\u8A9E.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"},  // CJK
        {L"\u20AC \u2192 \U0001F512", "\xE2\x82\xAC \xE2\x86\x92 \xF0\x9F\x94\x92"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.utf8);
        const wxString text(row.text);
        EXPECT_EQ(wxHelper::ToUtf8(text), row.utf8);
        EXPECT_EQ(wxHelper::FromUtf8(row.utf8), text);
        EXPECT_EQ(wxHelper::FromUtf8(wxHelper::ToUtf8(text)), text);
    }
}

TEST(WxHelperText, FromUtf8TakesTheWholeLengthNotTheFirstZero) {
    const std::string bytes("a\0\xC3\xA4", 4);
    const wxString text = wxHelper::FromUtf8(bytes);
    ASSERT_EQ(text.length(), 3u);
    EXPECT_EQ(text[0], wxUniChar('a'));
    EXPECT_EQ(text[1], wxUniChar(0));
    EXPECT_EQ(text[2], wxUniChar(0xE4));
}

TEST(WxHelperText, FileNamesThatAreNotUtf8AreToldApartAndShownEscaped) {
    struct Case {
        std::string bytes;
        bool utf8;
        std::string shown;
    } cases[] = {
        {"plain.txt", true, "plain.txt"},
        {"B\xC3\xBCro \xE2\x82\xAC.txt", true, "B\xC3\xBCro \xE2\x82\xAC.txt"},
        {"bad\xFF\xFE.txt.qelvox", false, "bad\\xFF\\xFE.txt.qelvox"},
        {"cut\xE2\x82", false, "cut\\xE2\\x82"},                   // a character cut short
        {"\xC0\xAF/x", false, "\\xC0\\xAF/x"},                     // an overlong form of "/"
        {"\xFF\xC3\xA4", false, "\\xFF\xC3\xA4"},               // a stray byte, then a valid letter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(wxHelper::IsUtf8(c.bytes), c.utf8);
        EXPECT_EQ(wxHelper::EscapeNonUtf8(c.bytes), c.shown);
        EXPECT_TRUE(wxHelper::IsUtf8(wxHelper::EscapeNonUtf8(c.bytes)));
    }
}

TEST(WxHelperText, MarkupCharactersAreEscapedAndEverythingElseKept) {
    struct Case {
        const wchar_t* text;
        const wchar_t* markup;
    } cases[] = {
        {L"", L""},
        {L"/home/u/report.txt", L"/home/u/report.txt"},
        {L"/tmp/a&b<i>x</i>.txt", L"/tmp/a&amp;b&lt;i&gt;x&lt;/i&gt;.txt"},
        {L"&amp;", L"&amp;amp;"},  // an entity in a name is a name, not an entity
        {L"\"quoted\" 'single' \u00FC\u20AC", L"\"quoted\" 'single' \u00FC\u20AC"},
        {L"<<>>&&", L"&lt;&lt;&gt;&gt;&amp;&amp;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wxHelper::ToUtf8(c.text));
        EXPECT_EQ(wxHelper::EscapeMarkup(c.text), wxString(c.markup));
    }
}

TEST(WxHelperText, LocalizeFollowsTheLanguageOfTheRun) {
    const char* expected = std::getenv("OB_EXPECT_LANGUAGE");
    const std::string language = expected ? expected : "en";
    EXPECT_EQ(LocalizerLanguage(), language);
    EXPECT_EQ(wxHelper::Localize("program_name"), wxString("vexmor Ombrelune Pyx"));
    EXPECT_EQ(wxHelper::Localize("file_eula"), wxString(language == "de" ? "EULA_de-DE.pdf" : "EULA_en-US.pdf"));
}

TEST(WxHelperPaths, DocumentPathsTakeTheTranslatedNameAndTheFolderRule) {
    const char* expected = std::getenv("OB_EXPECT_LANGUAGE");
    const std::string eula = expected && std::string(expected) == "de" ? "EULA_de-DE.pdf" : "EULA_en-US.pdf";
    EXPECT_EQ(wxHelper::GetDocumentPath("file_eula", true).utf8_string(), Expected("/usr/share/doc/obpyx/", eula));
    EXPECT_EQ(wxHelper::GetDocumentPath("License.txt", false).utf8_string(),
              Expected("/usr/share/doc/obpyx/", "License.txt"));
    // A name is used as given without isKey, and a missing document is not detected.
    EXPECT_EQ(wxHelper::GetDocumentPath("file_eula", false).utf8_string(), ProgramFolder() + "/file_eula");
}

TEST(WxHelperImages, AnImageNextToTheProgramIsLoaded) {
    const std::string name = "wxhelper-test-" + std::to_string(getpid()) + ".png";
    const std::string path = ProgramFolder() + "/" + name;
    wxImage picture(7, 5);
    picture.SetRGB(wxRect(0, 0, 7, 5), 200, 10, 30);
    ASSERT_TRUE(picture.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG));
    const std::unique_ptr<wxBitmap> bitmap = wxHelper::LoadBitmap(name);
    unlink(path.c_str());
    ASSERT_NE(bitmap, nullptr);
    ASSERT_TRUE(bitmap->IsOk());
    EXPECT_EQ(bitmap->GetWidth(), 7);
    EXPECT_EQ(bitmap->GetHeight(), 5);
}

TEST(WxHelperImages, AMissingOrDamagedImageGivesAnInvalidBitmapAndTheProgramGoesOn) {
    std::unique_ptr<wxBitmap> missing = wxHelper::LoadBitmap("no-such-image.png");
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(missing->IsOk());

    const std::string name = "wxhelper-damaged-" + std::to_string(getpid()) + ".png";
    const std::string path = ProgramFolder() + "/" + name;
    {
        std::ofstream out(path, std::ios::binary);
        out << "\x89PNG\r\n\x1a\n but not really";
    }
    std::unique_ptr<wxBitmap> damaged = wxHelper::LoadBitmap(name);
    unlink(path.c_str());
    ASSERT_NE(damaged, nullptr);
    EXPECT_FALSE(damaged->IsOk());
}

// The program's own images: valid when they are installed or placed next to the program, an
// invalid (never null) result otherwise.
TEST(WxHelperImages, NamedImagesUseTheirFiles) {
    auto available = [](const std::string& name) { return Exists(Expected("/usr/share/obpyx/", name)); };
    const std::unique_ptr<wxImage> header = wxHelper::GetHeaderImage();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->IsOk(), available("headerimage.png"));
    const std::unique_ptr<wxBitmap> cog = wxHelper::GetCogBitmap(false);
    ASSERT_NE(cog, nullptr);
    EXPECT_EQ(cog->IsOk(), available("cog.png"));
    const std::unique_ptr<wxBitmap> white = wxHelper::GetCogBitmap(true);
    ASSERT_NE(white, nullptr);
    EXPECT_EQ(white->IsOk(), available("cog_white.png"));
    const std::unique_ptr<wxBitmap> splash = wxHelper::GetSplashBitmap();
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(splash->IsOk(), available("splash.png"));
}

// Run by the test below in a private mount namespace whose /usr/share holds only the installed
// folders it prepared: the installed files win over the ones next to the program.
TEST(WxHelperInstalledChild, InstalledFilesComeFirst) {
    if (std::getenv("OB_WXHELPER_INSTALLED") == nullptr) GTEST_SKIP() << "run by WxHelperImages.InstalledFolders";
    std::printf("OB-CHILD-RAN\n");
    std::fflush(stdout);
    const std::unique_ptr<wxBitmap> splash = wxHelper::GetSplashBitmap();
    ASSERT_TRUE(splash->IsOk());
    EXPECT_EQ(splash->GetWidth(), 13);  // the installed one, whatever lies next to the program
    EXPECT_EQ(splash->GetHeight(), 11);
    // An installed file that does not load is not replaced by the program's own.
    EXPECT_FALSE(wxHelper::GetCogBitmap(false)->IsOk());
    // Not installed: next to the program.
    EXPECT_EQ(wxHelper::GetCogBitmap(true)->IsOk(), Exists(ProgramFolder() + "/cog_white.png"));

    const char* expected = std::getenv("OB_EXPECT_LANGUAGE");
    const std::string eula = expected && std::string(expected) == "de" ? "EULA_de-DE.pdf" : "EULA_en-US.pdf";
    EXPECT_EQ(wxHelper::GetDocumentPath("file_eula", true).utf8_string(), "/usr/share/doc/obpyx/" + eula);
    EXPECT_EQ(wxHelper::GetDocumentPath("License.txt", false).utf8_string(), "/usr/share/doc/obpyx/License.txt");
    EXPECT_EQ(wxHelper::GetDocumentPath("Other.txt", false).utf8_string(), ProgramFolder() + "/Other.txt");
}

TEST(WxHelperImages, InstalledFolders) {
    char pattern[] = "/tmp/ob-wxhelper-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    wxImage picture(13, 11);
    ASSERT_TRUE(picture.SaveFile(wxString::FromUTF8(dir + "/splash.png"), wxBITMAP_TYPE_PNG));
    {
        std::ofstream out(dir + "/cog.png", std::ios::binary);
        out << "not an image";
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string script =
        "mount -t tmpfs tmpfs /usr/share && mkdir -p /usr/share/obpyx /usr/share/doc/obpyx && "
        "cp '" + dir + "/splash.png' '" + dir + "/cog.png' /usr/share/obpyx/ && "
        "touch /usr/share/doc/obpyx/EULA_en-US.pdf /usr/share/doc/obpyx/EULA_de-DE.pdf "
        "/usr/share/doc/obpyx/License.txt && "
        "OB_WXHELPER_INSTALLED=1 exec '" + std::string(self) + "' --gtest_filter=WxHelperInstalledChild.*";
    const std::string command = "unshare -m --propagation private sh -c \"" + script + "\" 2>&1";
    std::string output;
    const int status = RunCapturing(command, output);
    unlink((dir + "/splash.png").c_str());
    unlink((dir + "/cog.png").c_str());
    rmdir(dir.c_str());
    if (output.find("OB-CHILD-RAN") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

// Run by the test below from a copy of this program in <prefix>/bin, in a private mount namespace
// whose /usr/share holds an older installation: what is installed below the program's own prefix
// comes first, then what is below /usr, then what lies next to the program.
TEST(WxHelperPrefixChild, PrefixFoldersComeBeforeUsrAndTheProgramFolder) {
    const char* prefix = std::getenv("OB_WXHELPER_PREFIX");
    if (prefix == nullptr) GTEST_SKIP() << "run by WxHelperImages.InstalledUnderAPrefix";
    std::printf("OB-CHILD-RAN\n");
    std::fflush(stdout);
    const std::unique_ptr<wxBitmap> splash = wxHelper::GetSplashBitmap();
    ASSERT_TRUE(splash->IsOk());
    EXPECT_EQ(splash->GetWidth(), 7);  // the prefix's, not the older one in /usr
    EXPECT_EQ(wxHelper::GetDocumentPath("License.txt", false).utf8_string(),
              std::string(prefix) + "/share/doc/obpyx/License.txt");
    // Only below /usr: taken from there.
    const std::unique_ptr<wxBitmap> cog = wxHelper::GetCogBitmap(false);
    ASSERT_TRUE(cog->IsOk());
    EXPECT_EQ(cog->GetWidth(), 3);
    EXPECT_EQ(wxHelper::GetDocumentPath("Old.txt", false).utf8_string(), "/usr/share/doc/obpyx/Old.txt");
    // Installed nowhere: next to the program.
    EXPECT_EQ(wxHelper::GetDocumentPath("Other.txt", false).utf8_string(), std::string(prefix) + "/bin/Other.txt");
    EXPECT_FALSE(wxHelper::GetCogBitmap(true)->IsOk());
}

TEST(WxHelperImages, InstalledUnderAPrefix) {
    char pattern[] = "/tmp/ob-wxhelper-prefix-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string prefix = pattern;
    for (const char* folder : {"/bin", "/share", "/share/obpyx", "/share/doc", "/share/doc/obpyx", "/usr"})
        ASSERT_EQ(mkdir((prefix + folder).c_str(), 0700), 0);
    wxImage picture(7, 5);
    ASSERT_TRUE(picture.SaveFile(wxString::FromUTF8(prefix + "/share/obpyx/splash.png"), wxBITMAP_TYPE_PNG));
    { std::ofstream(prefix + "/share/doc/obpyx/License.txt") << "licences\n"; }
    // The older installation below /usr: another splash image, and files the prefix lacks.
    wxImage older(13, 11);
    ASSERT_TRUE(older.SaveFile(wxString::FromUTF8(prefix + "/usr/splash.png"), wxBITMAP_TYPE_PNG));
    wxImage cog(3, 3);
    ASSERT_TRUE(cog.SaveFile(wxString::FromUTF8(prefix + "/usr/cog.png"), wxBITMAP_TYPE_PNG));
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string copy = prefix + "/bin/ui_wxhelper_tests";
    const std::string script =
        "cp '" + std::string(self) + "' '" + copy + "' && "
        "mount -t tmpfs tmpfs /usr/share && mkdir -p /usr/share/obpyx /usr/share/doc/obpyx && "
        "cp '" + prefix + "/usr/splash.png' '" + prefix + "/usr/cog.png' /usr/share/obpyx/ && "
        "touch /usr/share/doc/obpyx/License.txt /usr/share/doc/obpyx/Old.txt && "
        "OB_WXHELPER_PREFIX='" + prefix + "' exec '" + copy + "' --gtest_filter=WxHelperPrefixChild.*";
    const std::string command = "unshare -m --propagation private sh -c \"" + script + "\" 2>&1";
    std::string output;
    const int status = RunCapturing(command, output);
    std::error_code ignored;
    std::filesystem::remove_all(prefix, ignored);
    if (output.find("OB-CHILD-RAN") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}
