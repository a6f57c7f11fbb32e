// The desktop translation table, the two custom widgets, the key dialogs' chrome and the About
// dialog, in real windows under Xvfb. Pixels are read back from the X server (what the user
// would see), not from the widgets' own idea of their colours.
#include "AboutView.h"
#include "DialogChrome.h"
#include "ErrorReason.h"
#include "IObserver.h"
#include "Localizer.h"
#include "MemoryConfig.h"
#include "Model.h"
#include "TranslationTable.h"
#include "screenshot_support.h"
#include "ui_test_support.h"
#include "wxHelper.h"
#include "wxImagePanel.h"
#include "wxTransparentText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#define BOOST_BIND_GLOBAL_PLACEHOLDERS  // quiets boost/bind.hpp, which the JSON reader pulls in
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>
#include <wx/testing.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vexmor::obpyx {
namespace {

using test::PumpEvents;
using test::PumpUntil;

// The header band's fixed red. Tests compare it for exact equality, both with widgets' background
// colours and with pixels read from the screen, so any colour change on the way to the display
// fails those checks.
const wxColour kHeaderRed(200, 16, 46);

// Tests that check texts pick their expected strings by this. Any language other than "de" expects
// the English texts.
bool German() {
    return LocalizerLanguage() == "de";
}

// ---- reading pixels back from the X server ----------------------------------------------------

// The screen's pixels in rect.
wxImage GrabScreen(const wxRect& rect) {
    // If the screen cannot be grabbed, a blank image of the requested size comes back instead of
    // an invalid one. Callers then fail on pixel values and their settled checks, rather than on
    // reading an image that is not OK.
    const wxImage screen = test::GrabScreen();
    return screen.IsOk() ? screen.GetSubImage(rect) : wxImage(rect.width, rect.height);
}

// What the screen shows of window's client area once settled(image) holds, or after a minute (a
// limit a loaded machine meets): a window newly shown needs a few rounds of the event loop before
// the X server has its pixels.
wxImage GrabWindow(wxWindow* window, const std::function<bool(const wxImage&)>& settled) {
    wxImage image;
    // The deadline is measured on the steady clock, so changes to the wall clock during a run
    // cannot shorten or stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        // Update makes the window handle its pending paints now. Pumping the loop then lets the X
        // server take the drawing before the grab.
        window->Update();
        PumpEvents(50);
        image = GrabScreen(wxRect(window->GetScreenPosition(), window->GetClientSize()));
    } while (!settled(image) && std::chrono::steady_clock::now() < end);
    // If the image never settled, the last grab is still returned. The test's own assertions then
    // report what the screen actually showed.
    return image;
}

// Alpha is ignored. There is no bounds check here, so callers keep x and y inside the image.
wxColour PixelAt(const wxImage& image, int x, int y) {
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

// The 230 threshold counts the solid cores of anti-aliased white glyphs while leaving out their
// blended edges.
bool IsWhitish(const wxImage& image, int x, int y) {
    return image.GetRed(x, y) > 230 && image.GetGreen(x, y) > 230 && image.GetBlue(x, y) > 230;
}

// A top-level window that tests place controls on, shown at a fixed place on the screen.
class TestFrame : public wxFrame {
public:
    // A fixed place and size, so screen grabs of child windows fall on a known part of the screen.
    TestFrame() : wxFrame(nullptr, wxID_ANY, "widgets", wxPoint(40, 40), wxSize(500, 300)) {}
};

// Takes a top-level window off the screen and deletes it at the end of a test, whatever happened
// in it. Destroy only queues the deletion for idle time, which the test run never reaches by
// itself, so the idle processing runs here.
struct Closer {
    // Null when a fixture's SetUp never assigned a window; the destructor then does nothing.
    wxWindow* window;
    ~Closer() {
        if (!window) return;
        window->Hide();
        window->Destroy();
        // This runs the pending deletion that Destroy only queued. Without it the window would
        // outlive the test and could appear in later screen grabs.
        if (wxTheApp) wxTheApp->ProcessIdle();
        PumpEvents(20);
    }
};

// ---- the translation table ------------------------------------------------------------------

const std::vector<std::string> kDesktopKeys = {
    "about_link", "about_menu", "about_title", "about", "add_key_info", "add_key_button", "cancel", "close",
    "copyright", "create_new_key_title", "crypt_browse_button", "crypt_button_decrypt",
    "crypt_button_encrypt", "crypt_decrypt_key_available", "crypt_file_label", "crypt_info_encrypt",
    "crypt_info_decrypt", "crypt_info_select", "crypt_info_select_encrypted", "crypt_new_file_label",
    "crypt_passphrase_label", "crypt_select_key_label", "crypt_show_label", "error_create",
    "error_create_folder", "error_create_file", "error_command_line", "error_command_line_reason",
    "error_does_not_exist", "error_not_regular_file", "error_integrity", "error_kek_not_available",
    "error_kek_not_derived", "error_multiple_files", "error_passphrase", "error_weak_passphrase",
    "error_empty_keyname", "error_file_plain", "error_generic", "error_keyname_exists", "error_write_back",
    "error_launch_application", "error_ombrelune_installed", "error_encryption_state", "file_eula",
    "url_help", "url_help_reader", "help_menu", "label_company_homepage", "label_create", "label_keyname",
    "label_new_keyname", "label_license_agreement", "label_rename", "label_show_password", "label_delete",
    "grid_header_keyname", "grid_header_guid", "grid_header_internal_name", "grid_header_imported",
    "lable_third_party_licenses", "keylist_menu", "key_list_title", "notification_decrypt",
    "notification_encrypt", "notification_view_read_only", "notification_write_back_failed", "ok",
    "plain_file_tag", "program_name", "program_name_reader", "reader_encrypt_not_supported",
    "select_file_extensions", "encrypted_file_extensions", "version", "delete_key_message",
    "label_rename_key", "windows_login_text", "macos_login_text", "show_password_message", "label_open",
    "view_read_only_links", "write_back_key_missing", "write_back_links", "write_back_not_permitted",
    "write_back_not_the_file", "error_secret_lost", "error_file_name_encoding", "error_socket_folder",
    "socket_folder_not_folder", "socket_folder_other_owner", "socket_folder_open", "socket_folder_too_long",
    "write_back_leads_elsewhere", "write_back_changed_since", "write_back_link_in_place",
    "write_back_folder_replaced", "notification_write_back_made_anew", "write_back_made_anew",
    "notification_files_beside_copy", "files_beside_copy", "notification_copy_kept_aside", "copy_kept_aside",
    "error_earlier_copy_kept", "settings_button", "delete_key_consequence", "key_list_count",
    "key_list_position", "reason_no_space", "reason_quota", "reason_read_only", "reason_permission",
    "reason_name_too_long", "reason_not_found", "reason_io", "reason_changed_while_read",
    "reason_not_regular", "error_keyring_locked", "error_keyring_unavailable", "error_keyring_failed",
    "error_keyring_no_answer", "write_back_keyring_no_answer", "error_key_database",
    "write_back_secret_lost", "write_back_keyring_locked", "write_back_keyring_unavailable",
    "write_back_keyring_failed", "error_command_line_missing", "error_launch_application_file",
    "error_launch_application_no_app", "error_write_back_waits", "write_back_written_anew",
    "error_link_of_other_user", "error_link_movable_by_others", "error_keyring_not_created",
    "error_no_display", "about_document_error", "about_no_program", "write_back_unreadable",
    "write_back_key_database_failed", "error_encryption_state_file", "error_cannot_open_file",
    "write_back_written_not_clean", "write_back_old_file_left", "write_back_other_file_aside",
    "write_back_access_not_given", "write_back_not_on_disk", "output_written_not_clean",
    "output_old_file_left", "write_back_output_left"};

TEST(DesktopTable, HasEveryKeyInOrderWithBothLanguages) {
    // Pins the length of the expected list, so an entry dropped from or added to the list is
    // reported on its own.
    ASSERT_EQ(kDesktopKeys.size(), 150u);
    // The table is taken with its explicit size, so it need not end in a null byte.
    std::istringstream text(std::string(kTranslationTable, kTranslationTableSize));
    boost::property_tree::ptree tree;
    // A table that is not valid JSON throws here, which ends the test as an error.
    boost::property_tree::read_json(text, tree);

    std::vector<std::string> keys;
    for (const auto& [key, entry] : tree) {
        keys.push_back(key);
        std::vector<std::string> languages;
        for (const auto& [language, value] : entry) {
            languages.push_back(language);
            EXPECT_FALSE(value.data().empty()) << key << "." << language;
        }
        // Each entry must hold exactly two languages, English first, then German.
        EXPECT_EQ(languages, (std::vector<std::string>{"en", "de"})) << key;
    }
    EXPECT_EQ(keys, kDesktopKeys);
    // Also checks that each key resolves through Localize in the language the tests run in, not
    // only in the parsed table.
    for (const std::string& key : kDesktopKeys) EXPECT_FALSE(Localize(key).empty()) << key;
}

TEST(DesktopTable, TextsThatCarryPlaceholdersOrPaths) {
    const bool de = German();
    // The texts of the viewing copies name files: one "%s" per path they are given.
    for (const auto& [key, count] : std::vector<std::pair<std::string, std::size_t>>{
             {"write_back_leads_elsewhere", 1}, {"write_back_made_anew", 1}, {"copy_kept_aside", 2},
             {"error_earlier_copy_kept", 2}, {"write_back_changed_since", 0}, {"write_back_link_in_place", 0},
             {"write_back_folder_replaced", 0},
             {"error_write_back_waits", 3}, {"write_back_written_anew", 0}, {"write_back_unreadable", 1},
             {"write_back_key_database_failed", 1}, {"error_command_line_missing", 1},
             {"error_launch_application_file", 1}, {"error_launch_application_no_app", 2},
             {"error_link_of_other_user", 2}, {"error_link_movable_by_others", 2}}) {
        // Counts every '%' in the text and requires each one to start "%s". A "%d", a "%%" or a
        // trailing lone '%' fails. For example, "copy %s kept as %s" counts 2.
        const std::string text = Localize(key);
        std::size_t found = 0;
        for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
            // When '%' is the last character, compare sees only one character and returns nonzero,
            // so a trailing '%' fails as well.
            EXPECT_EQ(text.compare(at, 2, "%s"), 0) << key;
            ++found;
        }
        EXPECT_EQ(found, count) << key;
    }
    // Texts formatted by their users: each placeholder must be there, once per value.
    EXPECT_EQ(Localize("version"), "Version: %d.%d.%d.%d");
    EXPECT_EQ(Localize("about_title"), de ? "Über %s" : "About %s");
    EXPECT_EQ(Localize("select_file_extensions"), de ? "Alle Dateien (%s)|%s" : "All files (%s)|%s");
    // This one uses the positional "%1%" form, not printf's "%s".
    EXPECT_EQ(Localize("delete_key_message"), de ? "Soll der Schlüssel \"%1%\" wirklich gelöscht werden?"
                                                 : "Do you really want to delete key \"%1%\"?");
    const std::string copyright = Localize("copyright");
    // find equal to rfind, together with the next check that it is found at all, means exactly one
    // "%s".
    EXPECT_EQ(copyright.find("%s"), copyright.rfind("%s"));
    EXPECT_NE(copyright.find("%s"), std::string::npos);
    EXPECT_NE(copyright.find('\n'), std::string::npos);
    EXPECT_EQ(Localize("file_eula"), de ? "EULA_de-DE.pdf" : "EULA_en-US.pdf");
    // rfind with a start position of 0 only matches at the start, so this is a prefix check.
    for (const char* key : {"about_link", "url_help", "url_help_reader"})
        EXPECT_EQ(Localize(key).rfind("https://www.example.com/", 0), 0u) << key;
    // Kept as the table has always spelled them.
    EXPECT_EQ(Localize("error_generic"), de ? "Ein unerwarteter Fehler ist aufgetreten."
                                            : "An unexpected error has occured.");
    EXPECT_EQ(Localize("grid_header_keyname"), de ? "Schlüssename" : "Key name");
}

// ---- wxImagePanel -------------------------------------------------------------------------------

// An image whose left half is blue and right half green.
std::unique_ptr<wxImage> TwoColourImage(int width, int height) {
    // Columns below width / 2 are blue. For an odd width such as 101, columns 0 to 49 are blue and
    // 50 to 100 are green.
    auto image = std::make_unique<wxImage>(width, height);
    for (int x = 0; x < width; ++x)
        for (int y = 0; y < height; ++y) {
            if (x < width / 2) image->SetRGB(x, y, 0, 0, 255);
            else image->SetRGB(x, y, 0, 255, 0);
        }
    return image;
}

// Renders panel on a black bitmap of the given size and returns what it drew.
wxImage RenderOn(wxImagePanel* panel, int width, int height) {
    // A 24-bit bitmap cleared to black, so every pixel the panel leaves alone reads back as black.
    wxBitmap bitmap(width, height, 24);
    wxMemoryDC dc(bitmap);
    dc.SetBackground(*wxBLACK_BRUSH);
    dc.Clear();
    // Render draws straight onto the memory DC, so these checks do not depend on the screen or on
    // the event loop.
    panel->Render(dc);
    // The bitmap is deselected from the DC before it is converted, so the conversion sees the
    // finished drawing.
    dc.SelectObject(wxNullBitmap);
    return bitmap.ConvertToImage();
}

class ImagePanelTest : public ::testing::Test {
protected:
    // The frame is handed to the Closer at once, so it is hidden and deleted even when an ASSERT
    // ends the test early.
    void SetUp() override { frame = new TestFrame; closer.window = frame; }
    TestFrame* frame = nullptr;
    Closer closer{nullptr};
};

TEST_F(ImagePanelTest, UnscaledModesPlaceTheImageByTheirCorner) {
    struct Case {
        int mode;
        int panelWidth;
        int imageWidth;
        // The image column 0 lands on this panel column. It is negative when the image starts left
        // of the panel.
        int firstImageColumn;  // where the image's first column lands on the panel
    };
    // TopRight on a narrower panel starts left of the panel; TopCentre truncates both halves.
    const Case cases[] = {{TopLeft, 60, 20, 0}, {TopRight, 60, 20, 40}, {TopRight, 30, 100, -70},
                          {TopCentre, 301, 101, 100}, {TopCentre, 60, 20, 20}};
    // Worked cases: TopRight puts the image at 60 - 20 = 40, or at 30 - 100 = -70, so panel column
    // 0 shows image column 70, which is green. TopCentre gives (301 - 101) / 2 = 100 and (60 - 20)
    // / 2 = 20.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " panel " << c.panelWidth << " image " << c.imageWidth);
        auto* panel = new wxImagePanel(frame, TwoColourImage(c.imageWidth, 10), wxSize(c.panelWidth, 10), c.mode);
        const wxImage drawn = RenderOn(panel, c.panelWidth, 10);
        for (int x = 0; x < c.panelWidth; ++x) {
            // Maps the panel column back to the image column drawn there. Anything outside the
            // image must stay the black background.
            const int column = x - c.firstImageColumn;
            wxColour expected = *wxBLACK;
            if (column >= 0 && column < c.imageWidth)
                expected = column < c.imageWidth / 2 ? wxColour(0, 0, 255) : wxColour(0, 255, 0);
            // Row 5 is the middle of the 10-pixel-high image and panel.
            ASSERT_EQ(PixelAt(drawn, x, 5), expected) << "x " << x;
        }
        // Unscaled modes do not fill the scaling cache, so it stays at its empty (-1, -1).
        EXPECT_EQ(panel->GetCachedSize(), wxSize(-1, -1));
    }
}

TEST_F(ImagePanelTest, ScaledModeStretchesToThePanelAndScalesOncePerSize) {
    // Mode 3 and the out-of-range values -1 and 42 are all expected to behave like Scaled.
    for (int mode : {int(Scaled), 3, -1, 42}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        auto* panel = new wxImagePanel(frame, TwoColourImage(4, 2), wxSize(200, 100), mode);
        // No scaled copy exists before the first render.
        EXPECT_EQ(panel->GetCachedSize(), wxSize(-1, -1));
        wxImage drawn = RenderOn(panel, 200, 100);
        // After rendering, the cache is keyed by the size drawn on, not the panel's own size.
        EXPECT_EQ(panel->GetCachedSize(), wxSize(200, 100));
        // Stretched without keeping the aspect ratio: blue fills the left, green the right half,
        // top to bottom.
        for (int y : {0, 50, 99}) {
            // Columns 5 and 194 stay clear of the middle, where stretching a 4-pixel image to 200
            // blends blue into green. The loose thresholds allow for that smoothing.
            EXPECT_GT(drawn.GetBlue(5, y), 200);
            EXPECT_LT(drawn.GetGreen(5, y), 60);
            EXPECT_GT(drawn.GetGreen(194, y), 200);
            EXPECT_LT(drawn.GetBlue(194, y), 60);
        }
        // Another height alone rescales.
        drawn = RenderOn(panel, 200, 40);
        EXPECT_EQ(panel->GetCachedSize(), wxSize(200, 40));
        // The bottom-right pixel of the new 40-pixel height must still be green, so the image was
        // stretched to the new size, not cropped.
        EXPECT_GT(drawn.GetGreen(194, 39), 200);
    }
}

TEST_F(ImagePanelTest, MissingImageDrawsNothingAndThePanelShowsItsColour) {
    // A default-constructed wxImage is not OK. The second panel gets no image at all.
    auto* invalid = new wxImagePanel(frame, std::make_unique<wxImage>(), wxSize(120, 60), TopRight);
    auto* none = new wxImagePanel(frame, nullptr, wxSize(120, 60), Scaled);
    for (wxImagePanel* panel : {invalid, none}) {
        const wxImage drawn = RenderOn(panel, 120, 60);
        // The centre and the top-right corner, where TopRight would place an image, stay black.
        EXPECT_EQ(PixelAt(drawn, 60, 30), *wxBLACK);
        EXPECT_EQ(PixelAt(drawn, 119, 0), *wxBLACK);
    }
    // On screen: the whole panel in its background colour.
    invalid->SetBackgroundColour(kHeaderRed);
    invalid->SetPosition(wxPoint(0, 0));
    none->SetPosition(wxPoint(0, 70));
    frame->Show();
    PumpEvents(200);
    // Settled once the panel's far corner shows the red, which means the whole panel has been
    // painted.
    const wxImage shown = GrabWindow(invalid, [](const wxImage& i) { return PixelAt(i, 115, 55) == kHeaderRed; });
    EXPECT_EQ(PixelAt(shown, 5, 5), kHeaderRed);
    EXPECT_EQ(PixelAt(shown, 115, 55), kHeaderRed);
}

// ---- wxTransparentText --------------------------------------------------------------------------

class CountingText : public wxTransparentText {
public:
    using wxTransparentText::wxTransparentText;
    // Counting paints lets the test wait until the paint handler has really run, before it reads
    // any pixels.
    void OnPaint(wxPaintEvent& event) override {
        ++paints;
        wxTransparentText::OnPaint(event);
    }
    int paints = 0;
};

TEST_F(ImagePanelTest, TransparentTextPaintsOnlyItsGlyphsFromTheLeftEdge) {
    // The red parent is what must show through around the glyphs.
    auto* background = new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(400, 80));
    background->SetBackgroundColour(kHeaderRed);
    const wxString label = "&MMMM";
    auto* text = new CountingText(background, wxID_ANY, label, wxPoint(10, 10), wxSize(360, 40),
                                  wxALIGN_CENTRE_HORIZONTAL, "staticText");
    // The constructor sets this flag itself; the test only passes the alignment style.
    EXPECT_TRUE(text->HasFlag(wxTRANSPARENT_WINDOW));
    wxFont font = text->GetFont();
    // A larger bold font gives more solid white pixels to find and measure.
    font.SetPointSize(font.GetPointSize() + 8);
    font.SetWeight(wxFONTWEIGHT_BOLD);
    text->SetFont(font);
    text->SetForegroundColour(*wxWHITE);
    // A colour of its own that must never show.
    text->SetBackgroundColour(wxColour(0, 0, 255));
    frame->Show();
    // PumpUntil gives false if the condition is still not met when it stops waiting.
    ASSERT_TRUE(PumpUntil([&] { return text->paints > 0; })) << "the text's paint handler never ran";
    PumpEvents(100);

    // Settled once the glyphs show on the parent's red.
    const wxImage shown = GrabWindow(text, [](const wxImage& i) {
        bool white = false;
        for (int x = 0; x < i.GetWidth() && !white; ++x)
            for (int y = 0; y < i.GetHeight() && !white; ++y) white = IsWhitish(i, x, y);
        // Settled needs some white glyph and the bottom-right corner in the parent's red, so
        // neither the blue nor an unpainted area is showing there.
        return white && PixelAt(i, i.GetWidth() - 1, i.GetHeight() - 1) == kHeaderRed;
    });
    // leftmost starts at the width so the first white pixel lowers it. A rightmost still at -1
    // means no glyph was found.
    int leftmost = shown.GetWidth(), rightmost = -1, red = 0;
    for (int x = 0; x < shown.GetWidth(); ++x)
        for (int y = 0; y < shown.GetHeight(); ++y) {
            ASSERT_LE(shown.GetBlue(x, y), shown.GetRed(x, y)) << "background colour painted at " << x << "," << y;
            if (PixelAt(shown, x, y) == kHeaderRed) ++red;
            if (IsWhitish(shown, x, y)) {
                leftmost = std::min(leftmost, x);
                rightmost = std::max(rightmost, x);
            }
        }
    ASSERT_GE(rightmost, 0) << "no glyph visible";
    // Drawn from x = 0 although the style asks for centring, and with its "&" drawn as a
    // character: the glyphs span the extent of the whole label.
    wxClientDC measure(text);
    measure.SetFont(text->GetFont());
    const int width = measure.GetTextExtent(label).GetWidth();
    // Four pixels of slack cover the glyphs' side bearing at either end.
    EXPECT_LE(leftmost, 4);
    // rightmost + 1 is the width the glyphs span from x = 0. It must match the extent of the full
    // label, including the "&".
    EXPECT_NEAR(rightmost + 1, width, 4);
    // Around the glyphs the parent's colour shows unchanged.
    EXPECT_GT(red, shown.GetWidth() * shown.GetHeight() / 2);
}

// ---- the key dialogs' chrome ----------------------------------------------------------------

TEST(DialogChrome, BandLineAndBarAsTheKeyDialogsBuildThem) {
    // A caption but no resize border, so Fit decides the final size.
    auto* dialog = new wxDialog(nullptr, wxID_ANY, "chrome", wxPoint(60, 60), wxDefaultSize, wxCAPTION);
    Closer closer{dialog};
    auto* panel = new wxPanel(dialog);
    // The band comes back as a sizer to add, the image panel, and the title text on that panel.
    const auto band = DialogChrome::CreateHeaderBand(panel, "Password-based Keys");
    const auto bold = DialogChrome::CreateHeaderBand(panel, "About", true);
    wxPanel* line = DialogChrome::CreateSeparatorLine(panel);
    // The labels keep their "&" mnemonics; the bar returns its panel and both buttons.
    const auto bar = DialogChrome::CreateButtonBar(panel, "C&reate", "&Cancel");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(band.sizer, 0, wxEXPAND | wxALL, 0);
    sizer->AddSpacer(80);
    sizer->Add(line, 0, wxEXPAND | wxALL, 0);
    sizer->Add(bar.panel, 0, wxEXPAND | wxALL, 0);
    sizer->Add(bold.sizer, 0, wxEXPAND | wxALL, 0);
    panel->SetSizer(sizer);
    auto* dialogSizer = new wxBoxSizer(wxHORIZONTAL);
    dialogSizer->Add(panel, 1, wxEXPAND | wxALL, 0);
    dialog->SetSizer(dialogSizer);
    // Fit sizes the dialog to its contents, so the 450 width checked below comes from the chrome's
    // own sizes.
    dialog->Fit();

    // Header band: the image panel on the fixed red, the white title at its place.
    EXPECT_EQ(band.imagePanel->GetSize(), wxSize(450, 60));  // as wide as the bar below it
    EXPECT_EQ(band.imagePanel->GetDrawMode(), TopRight);
    EXPECT_EQ(band.imagePanel->GetBackgroundColour(), kHeaderRed);
    EXPECT_EQ(band.title->GetParent(), band.imagePanel);
    // The title is placed at a fixed offset on the band, not by a sizer.
    EXPECT_EQ(band.title->GetPosition(), wxPoint(12, 20));
    // As large as its text in its font, whatever the font's size.
    EXPECT_EQ(band.title->GetSize(), band.title->GetTextExtent(band.title->GetLabel()));
    EXPECT_EQ(band.title->GetLabel(), "Password-based Keys");
    EXPECT_EQ(band.title->GetForegroundColour(), *wxWHITE);
    // A default wxTransparentText created for comparison shows the base point size; the band's
    // title is 2 points larger.
    EXPECT_EQ(band.title->GetFont().GetPointSize(), wxTransparentText(panel, wxID_ANY, "x").GetFont().GetPointSize() + 2);
    EXPECT_NE(band.title->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_EQ(bold.title->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);

    // Separator line and button bar.
    EXPECT_EQ(line->GetSize(), wxSize(450, 1));
    EXPECT_EQ(bar.okButton->GetId(), wxID_OK);
    EXPECT_EQ(bar.cancelButton->GetId(), wxID_CANCEL);
    EXPECT_EQ(bar.okButton->GetLabel(), "C&reate");
    EXPECT_EQ(bar.cancelButton->GetLabel(), "&Cancel");
    EXPECT_EQ(bar.okButton->GetParent(), bar.panel);
    // Each button is 100 x 25, or as large as its text needs where that is larger; the bar keeps
    // 12 pixels around them.
    for (wxButton* button : {bar.okButton, bar.cancelButton}) {
        const wxSize best = button->GetBestSize();
        // Worked number: a best size of 86 x 28 gives 100 x 28.
        EXPECT_EQ(button->GetSize(), wxSize(std::max(100, best.GetWidth()), std::max(25, best.GetHeight())));
    }
    const int okWidth = bar.okButton->GetSize().GetWidth();
    const int cancelWidth = bar.cancelButton->GetSize().GetWidth();
    // There are 12 pixels above and 12 below the buttons, with 49 as the minimum. 25-high buttons
    // give 25 + 24 = 49.
    EXPECT_EQ(bar.panel->GetSize(), wxSize(450, std::max(49, bar.okButton->GetSize().GetHeight() + 24)));
    // The buttons sit right-aligned: Cancel 12 pixels from the right edge, OK 10 pixels left of
    // it. With both 100 wide, OK is at 450 - 12 - 100 - 10 - 100 = 228 and Cancel at 338.
    EXPECT_EQ(bar.okButton->GetPosition(), wxPoint(450 - 12 - cancelWidth - 10 - okWidth, 12));
    EXPECT_EQ(bar.cancelButton->GetPosition(), wxPoint(450 - 12 - cancelWidth, 12));

    // Colour rule: whatever the colours were, the rule brings back the desktop's.
    dialog->SetBackgroundColour(*wxGREEN);
    line->SetBackgroundColour(*wxGREEN);
    bar.panel->SetBackgroundColour(*wxGREEN);
    DialogChrome::ApplyColourRule(dialog, bar.panel, line);
    EXPECT_EQ(dialog->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    EXPECT_EQ(bar.panel->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    EXPECT_EQ(line->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
    EXPECT_EQ(band.imagePanel->GetBackgroundColour(), kHeaderRed);
    EXPECT_EQ(band.title->GetForegroundColour(), *wxWHITE);

    // Only the decorative panel and line are disabled; the buttons stay usable.
    DialogChrome::DisableDecorations(band.imagePanel, line);
    EXPECT_FALSE(band.imagePanel->IsEnabled());
    EXPECT_FALSE(line->IsEnabled());
    EXPECT_TRUE(bar.okButton->IsEnabled());

    // On screen: the band is the header red left of the title, the header image is drawn at
    // its right end, and the title shows white.
    dialog->Show();
    PumpEvents(300);
    // Settled once the band's lower-left corner shows the red.
    const wxImage shown = GrabWindow(band.imagePanel, [](const wxImage& i) { return PixelAt(i, 3, 56) == kHeaderRed; });
    EXPECT_EQ(PixelAt(shown, 3, 3), kHeaderRed);
    EXPECT_EQ(PixelAt(shown, 3, 56), kHeaderRed);
    int whiteAtRight = 0, whiteInTitle = 0;
    for (int x = 0; x < shown.GetWidth(); ++x)
        for (int y = 0; y < shown.GetHeight(); ++y)
            if (IsWhitish(shown, x, y)) (x > shown.GetWidth() - 60 ? whiteAtRight : whiteInTitle)++;
    EXPECT_GT(whiteAtRight, 20) << "header image not drawn at the right end";
    EXPECT_GT(whiteInTitle, 20) << "title not visible";
}

// ---- the About dialog -------------------------------------------------------------------------

class Recorder : public IObserver<Subject> {
public:
    // Records only the subject of each notification; the string arguments are ignored.
    void Notify(Subject subject, const std::vector<std::string>&) override { subjects.push_back(subject); }
    std::vector<Subject> subjects;
};

// Depth-first and pre-order: each child comes before its own descendants, and siblings keep their
// order in the child list. Link indices in the About tests rely on this order.
template <typename T>
std::vector<T*> FindAll(wxWindow* root) {
    std::vector<T*> found;
    for (wxWindow* child : root->GetChildren()) {
        if (auto* match = dynamic_cast<T*>(child)) found.push_back(match);
        for (T* inner : FindAll<T>(child)) found.push_back(inner);
    }
    return found;
}

// Gives an empty string when the file cannot be opened, for example before any line has been
// logged.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AboutViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A model over an in-memory configuration, with its keys loaded before the view is built
        // on it.
        model = std::make_unique<Model>(&config, nullptr);
        model->LoadKeys();
        // A top-level dialog without a parent, deleted by the Closer when the test ends.
        about = new AboutView(nullptr, model.get());
        closer.window = about;
        about->AddObserver(&recorder);
    }
    // TearDown runs before the fixture's members are destroyed, so the recorder is detached while
    // the dialog still exists.
    void TearDown() override { about->RemoveObserver(&recorder); }

    // at() throws if fewer links exist than the index asks for. Indices follow FindAll's order: 0
    // company site, 1 licence agreement, 2 third-party licences.
    wxHyperlinkCtrl* Link(int index) { return FindAll<wxHyperlinkCtrl>(about).at(index); }

    test::MemoryConfig config;
    std::unique_ptr<Model> model;
    AboutView* about = nullptr;
    Closer closer{nullptr};
    Recorder recorder;
};

TEST_F(AboutViewTest, TextsLinksAndLayout) {
    const bool de = German();
    const wxString program = "vexmor Ombrelune Pyx";
    // The title is the about_title text with the program name put in for its "%s".
    EXPECT_EQ(about->GetTitle(), (de ? wxString::FromUTF8("Über ") : wxString("About ")) + program);
    EXPECT_EQ(about->GetName(), "dialog");
    EXPECT_FALSE(about->HasFlag(wxRESIZE_BORDER));
    EXPECT_TRUE(about->HasFlag(wxCLOSE_BOX));

    // Exactly one transparent text, the band's title, so the dialog builds one header band.
    const auto titles = FindAll<wxTransparentText>(about);
    ASSERT_EQ(titles.size(), 1u);
    EXPECT_EQ(titles[0]->GetLabel(), program);
    EXPECT_EQ(titles[0]->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_EQ(titles[0]->GetForegroundColour(), *wxWHITE);
    const auto panels = FindAll<wxImagePanel>(about);
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0]->GetBackgroundColour(), kHeaderRed);
    EXPECT_EQ(panels[0]->GetDrawMode(), TopRight);

    std::vector<wxString> lines;
    for (wxStaticText* text : FindAll<wxStaticText>(about))
        if (!dynamic_cast<wxTransparentText*>(text)) lines.push_back(text->GetLabel());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Version: 4.0.0.1256");
    const wxString copyright = wxString::Format(wxHelper::Localize("copyright"), AboutView::kCopyrightYears);
    EXPECT_EQ(lines[1], copyright);
    EXPECT_TRUE(lines[1].Contains(AboutView::kCopyrightYears));
    EXPECT_TRUE(lines[1].Contains("\n"));
    EXPECT_TRUE(lines[1].Contains("vexmor"));

    ASSERT_EQ(FindAll<wxHyperlinkCtrl>(about).size(), 3u);
    // The folder of the running test program. Documents that are not installed are expected beside
    // it.
    const wxString folder = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    struct Expected {
        int id;
        wxString label;
        wxString url;
    };
    const Expected expected[] = {
        {wxID_ANY, de ? "Firmen Webseite" : "Company Website", de ? "https://www.example.com/de/" : "https://www.example.com/en/"},
        {AboutView::ID_LICENSE_AGREEMENT, de ? "Lizenzvereinbarung" : "License agreement",
         wxHelper::GetDocumentPath("file_eula", true)},
        {AboutView::ID_THIRD_PARTY_LICENSES, de ? "Drittanbieterlizenzen" : "Third-party licenses",
         wxHelper::GetDocumentPath("License.txt", false)},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The company link is created without a fixed ID, so wxWidgets gives it a negative one.
        if (expected[i].id != wxID_ANY) EXPECT_EQ(Link(i)->GetId(), expected[i].id);
        else EXPECT_LT(Link(i)->GetId(), 0);
        EXPECT_EQ(Link(i)->GetLabel(), expected[i].label);
        EXPECT_EQ(Link(i)->GetURL(), expected[i].url);
    }
    EXPECT_TRUE(Link(1)->GetURL().EndsWith(de ? "/EULA_de-DE.pdf" : "/EULA_en-US.pdf"));
    // Only where no installed licences file exists is the link expected to point beside the
    // program.
    if (!wxFileName::FileExists("/usr/share/doc/obpyx/License.txt")) {
        EXPECT_EQ(Link(2)->GetURL(), folder + "/License.txt");
    }
    // The documents the links name are next to the program, as the build places them.
    EXPECT_TRUE(wxFileName::FileExists(folder + "/" + (de ? "EULA_de-DE.pdf" : "EULA_en-US.pdf")));

    auto* ok = wxDynamicCast(about->FindWindow(wxID_OK), wxButton);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->GetLabel(), "&OK");
    EXPECT_EQ(ok->GetSize(), wxSize(80, 25));
    EXPECT_EQ(about->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
}

TEST_F(AboutViewTest, DocumentLinksOpenWithTheDefaultApplicationEveryClick) {
    // A stand-in xdg-open first in PATH records what it was asked to open.
    const wxString folder = wxString(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/xdg-stand-in";
    wxFileName::Mkdir(folder, 0700, wxPATH_MKDIR_FULL);
    const std::string log = (folder + "/opened.log").ToStdString();
    std::remove(log.c_str());
    {
        std::ofstream script((folder + "/xdg-open").ToStdString());
        // Each run of the script appends all its arguments as one line to the log.
        script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log << "'\n";
    }
    // The script must be executable, or a lookup on PATH would not run it.
    ASSERT_EQ(::chmod((folder + "/xdg-open").ToStdString().c_str(), 0755), 0);
    wxString path;
    wxGetEnv("PATH", &path);
    // Put first in PATH so this script is found before any installed xdg-open.
    wxSetEnv("PATH", folder + ":" + path);

    about->Show();
    PumpEvents(100);
    auto click = [&](wxHyperlinkCtrl* link) {
        // The event is sent straight to the link's handler, as a user's click would send it.
        wxHyperlinkEvent event(link, link->GetId(), link->GetURL());
        link->GetEventHandler()->ProcessEvent(event);
    };
    auto lines = [&] {
        std::vector<std::string> opened;
        std::istringstream in(ReadFile(log));
        for (std::string line; std::getline(in, line);) opened.push_back(line);
        return opened;
    };
    // The same link twice: each click must start its own opening, with none skipped as a repeat.
    click(Link(1));
    click(Link(1));
    click(Link(2));
    // Openings can finish after the clicks return, so the loop waits up to 5000 ms for three
    // logged lines.
    const bool allOpened = PumpUntil([&] { return lines().size() >= 3; }, 5000);
    // PATH is restored before the ASSERT, so a failure does not leave the altered PATH for later
    // tests.
    wxSetEnv("PATH", path);
    ASSERT_TRUE(allOpened) << "opened: " << ReadFile(log);
    PumpEvents(100);
    std::vector<std::string> opened = lines();
    // The order in which the openings finish is not fixed, so both lists are sorted before
    // comparing.
    std::sort(opened.begin(), opened.end());
    const std::string agreement = Link(1)->GetURL().ToStdString();
    const std::string licences = Link(2)->GetURL().ToStdString();
    std::vector<std::string> expected{agreement, agreement, licences};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opened, expected);
    EXPECT_TRUE(about->IsShown());
    // Opening documents sends no notification, so the dialog does not close.
    EXPECT_TRUE(recorder.subjects.empty());
}

// A message box answered in place, recording its text and style.
class ExpectMessageBox : public wxExpectModalBase<wxMessageDialog, ExpectMessageBox> {
public:
    // Points at the caller's variables, which receive the message box's text and style.
    ExpectMessageBox(wxString* text, long* style) : text(text), style(style) {}

protected:
    // Called while the message box runs modally inside wxTEST_DIALOG. Returning wxID_OK answers it
    // as a press of OK would.
    int OnInvoked(wxMessageDialog* dialog) const override {
        *text = dialog->GetMessage();
        *style = dialog->GetMessageDialogStyle();
        return wxID_OK;
    }

private:
    wxString* text;
    long* style;
};

// A document that is not there (systems that leave out documentation drop /usr/share/doc), or
// that no program can be started to open, is told in a message box naming the file and the
// reason; the dialog stays open.
TEST_F(AboutViewTest, ADocumentThatCannotBeOpenedIsToldWithItsNameAndReason) {
    const wxString folder = wxString(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/about-documents";
    wxFileName::Mkdir(folder, 0700, wxPATH_MKDIR_FULL);
    const wxString present = folder + "/License.txt";
    { std::ofstream(present.ToStdString()) << "licences\n"; }
    const wxString emptyPath = folder + "/no-programs";
    // An empty folder used as PATH, so no opening program can be found there.
    wxFileName::Mkdir(emptyPath, 0700, wxPATH_MKDIR_FULL);
    struct Case {
        const char* what;
        int link;
        wxString url;
        wxString path;  // PATH while the link is clicked; empty: unchanged
        wxString reason;
    };
    const Case cases[] = {
        {"licence agreement missing", 1, folder + "/EULA_en-US.pdf", "", wxHelper::FromUtf8(ErrorReason(ENOENT))},
        {"licences missing", 2, folder + "/gone/License.txt", "", wxHelper::FromUtf8(ErrorReason(ENOENT))},
        {"no program to open it", 2, present, emptyPath,
         wxHelper::Localize("about_no_program")},
    };
    about->Show();
    PumpEvents(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wxHyperlinkCtrl* link = Link(c.link);
        // The URL is replaced before the click, so the dialog tries to open the case's path.
        link->SetURL(c.url);
        wxString oldPath;
        wxGetEnv("PATH", &oldPath);
        if (!c.path.empty()) wxSetEnv("PATH", c.path);
        wxString text;
        long style = 0;
        // wxTEST_DIALOG runs the block and expects exactly one modal message box. A missing or
        // unexpected dialog fails the test.
        wxTEST_DIALOG(
            {
                wxHyperlinkEvent event(link, link->GetId(), link->GetURL());
                link->GetEventHandler()->ProcessEvent(event);
            },
            ExpectMessageBox(&text, &style));
        // PATH is restored before the checks, so a failed check does not leave it changed.
        wxSetEnv("PATH", oldPath);
        EXPECT_TRUE(text.Contains(c.url)) << text;
        EXPECT_TRUE(text.Contains(c.reason)) << text;
        // The whole text must be about_document_error with the URL first and the reason second.
        EXPECT_EQ(text, wxString::Format(wxHelper::Localize("about_document_error"), c.url, c.reason));
        EXPECT_TRUE(style & wxICON_ERROR);
        EXPECT_TRUE(about->IsShown());
    }
    EXPECT_TRUE(recorder.subjects.empty());
}

TEST_F(AboutViewTest, OkEscapeAndCloseBoxEachSendCloseAboutOnce) {
    about->Show();
    PumpEvents(200);
    auto* ok = wxDynamicCast(about->FindWindow(wxID_OK), wxButton);
    ASSERT_NE(ok, nullptr);

    // OK: a click on the button.
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(ok);
    // The button's own handler gets the event, as a mouse click would deliver it.
    ok->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(recorder.subjects, std::vector<Subject>{Subject::CloseAbout});
    EXPECT_TRUE(about->IsShown());  // the Controller ends the dialog, not the dialog itself

    // Escape: the key as the dialog's key hook sees it.
    recorder.subjects.clear();
    // wxEVT_CHAR_HOOK reaches the dialog before any focused control, so Escape is caught there.
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    escape.SetEventObject(about);
    about->GetEventHandler()->ProcessEvent(escape);
    // Handling may be queued, so the loop is pumped before checking that exactly one notification
    // came.
    PumpEvents(50);
    EXPECT_EQ(recorder.subjects, std::vector<Subject>{Subject::CloseAbout});

    // The title bar's close box.
    recorder.subjects.clear();
    // Close sends a close event like the close box does; the dialog only notifies and must stay
    // shown.
    about->Close();
    PumpEvents(50);
    EXPECT_EQ(recorder.subjects, std::vector<Subject>{Subject::CloseAbout});
    EXPECT_TRUE(about->IsShown());
}

TEST_F(AboutViewTest, ColourChangeRepaintsTheBackgroundAndKeepsTheHeaderRed) {
    // Green first, so the change handler must actively restore the system window colour.
    about->SetBackgroundColour(*wxGREEN);
    wxSysColourChangedEvent event;
    event.SetEventObject(about);
    about->GetEventHandler()->ProcessEvent(event);
    EXPECT_EQ(about->GetBackgroundColour(), wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    EXPECT_EQ(FindAll<wxImagePanel>(about).at(0)->GetBackgroundColour(), kHeaderRed);
}

// A screenshot of the dialog (kept for review when OB_SCREENSHOT_DIR is set) shows the header red,
// the white title on it and a body that is not blank.
TEST_F(AboutViewTest, Screenshot) {
    // Checks the band's red, its title and a non-blank body in the captured image of the dialog.
    test::ExpectBandTitleAndContent(test::Screenshot(about, "about"), about, test::BandTitle(about));
}

}  // namespace
}  // namespace vexmor::obpyx
