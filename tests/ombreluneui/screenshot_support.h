// Screenshots for the in-process window tests: the whole screen as the X server shows it, read
// with ImageMagick's import (a wxScreenDC copy on GTK 3 can return stale contents of windows that
// are gone), a copy kept for review when OB_SCREENSHOT_DIR names a folder, and the check of what a
// window with the red header band shows in it.
#pragma once

#include "DialogChrome.h"
#include "Localizer.h"
#include "ui_test_support.h"
#include "wxImagePanel.h"
#include "wxTransparentText.h"
#include "wxHelper.h"

#include <gtest/gtest.h>
#include <wx/dcclient.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/window.h>

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

namespace vexmor::obpyx::test {

// The whole screen; an invalid image, with the test failed, when it cannot be read.
inline wxImage GrabScreen() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string file = std::string(tmp ? tmp : "/tmp") + "/screen-grab-" + std::to_string(getpid()) + ".png";
    const std::string command = "timeout -k 5 30 /usr/bin/import -silent -window root '" + file + "'";
    wxImage screen;
    if (std::system(command.c_str()) != 0 || !screen.LoadFile(wxString::FromUTF8(file), wxBITMAP_TYPE_PNG))
        ADD_FAILURE() << "cannot grab the screen: " << command;
    unlink(file.c_str());
    return screen;
}

// Shows window on top, lets it paint and grabs the screen; when OB_SCREENSHOT_DIR is set, the
// picture is also kept there as <name>-<language>.png.
inline wxImage Screenshot(wxWindow* window, const std::string& name) {
    window->Show();
    window->Raise();
    window->Refresh();
    window->Update();
    PumpEvents(400);
    window->Update();
    PumpEvents(200);
    wxImage shot = GrabScreen();
    const char* folder = std::getenv("OB_SCREENSHOT_DIR");
    if (shot.IsOk() && folder && *folder) {
        wxFileName::Mkdir(wxString::FromUTF8(folder), 0755, wxPATH_MKDIR_FULL);
        const std::string path = std::string(folder) + "/" + name + "-" + LocalizerLanguage() + ".png";
        EXPECT_TRUE(shot.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG)) << path;
    }
    return shot;
}

// The title on the header band of a dialog built with DialogChrome: the first transparent text
// whose parent is an image panel.
inline wxWindow* BandTitle(wxWindow* root) {
    for (wxWindow* child : root->GetChildren()) {
        if (dynamic_cast<wxTransparentText*>(child) && dynamic_cast<wxImagePanel*>(root)) return child;
        if (wxWindow* found = BandTitle(child)) return found;
    }
    return nullptr;
}

// Checks in shot what window shows: the band that holds title is in the header colour at its left
// corners, the title is drawn in white on it, and the window below the band is not blank (text,
// fields and buttons leave many colours).
inline void ExpectBandTitleAndContent(const wxImage& shot, wxWindow* window, wxWindow* title) {
    ASSERT_TRUE(shot.IsOk());
    ASSERT_NE(title, nullptr);
    auto colourAt = [&shot](const wxPoint& p) {
        return wxColour(shot.GetRed(p.x, p.y), shot.GetGreen(p.x, p.y), shot.GetBlue(p.x, p.y));
    };
    // The screen is grabbed in device pixels: a scale factor (GDK_SCALE) makes each window pixel
    // that many of them.
    const double scale = window->GetContentScaleFactor();
    const auto onScreen = [scale](const wxRect& r) {
        return wxRect(static_cast<int>(r.x * scale), static_cast<int>(r.y * scale), static_cast<int>(r.width * scale),
                      static_cast<int>(r.height * scale));
    };
    ASSERT_GE(title->GetParent()->GetScreenRect().GetWidth(), 300);
    const wxRect band = onScreen(title->GetParent()->GetScreenRect());
    EXPECT_EQ(colourAt(band.GetTopLeft() + wxPoint(3, 3)), DialogChrome::HeaderColour());
    EXPECT_EQ(colourAt(band.GetBottomLeft() + wxPoint(3, -3)), DialogChrome::HeaderColour());

    const wxRect titleRect = onScreen(title->GetScreenRect());
    int white = 0;
    for (int y = titleRect.GetTop(); y <= titleRect.GetBottom(); ++y)
        for (int x = titleRect.GetLeft(); x <= titleRect.GetRight(); ++x)
            if (shot.GetRed(x, y) > 230 && shot.GetGreen(x, y) > 230 && shot.GetBlue(x, y) > 230) ++white;
    EXPECT_GT(white, 30) << "no title drawn on the band";

    const wxRect area = onScreen(window->GetScreenRect());
    std::set<unsigned long> colours;
    for (int y = band.GetBottom() + 1; y < area.GetBottom(); ++y)
        for (int x = area.GetLeft(); x < area.GetRight(); ++x)
            colours.insert((static_cast<unsigned long>(shot.GetRed(x, y)) << 16) |
                           (static_cast<unsigned long>(shot.GetGreen(x, y)) << 8) | shot.GetBlue(x, y));
    EXPECT_GT(colours.size(), 20u) << "the window below the band looks blank";
}

// The width of the mark at the right end of the header image (the white umbrella): from the
// image's leftmost nearly white pixel to its right edge; 0 without the image.
inline int HeaderMarkWidth() {
    const std::unique_ptr<wxImage> image = wxHelper::GetHeaderImage();
    if (!image || !image->IsOk()) return 0;
    for (int x = 0; x < image->GetWidth(); ++x)
        for (int y = 0; y < image->GetHeight(); ++y)
            if ((!image->HasAlpha() || image->GetAlpha(x, y) > 128) && image->GetRed(x, y) > 200 &&
                image->GetGreen(x, y) > 200 && image->GetBlue(x, y) > 200)
                return image->GetWidth() - x;
    return 0;
}

// The title of a header band holds its text whole in its font (every line of it), lies inside the
// band and ends before the mark at the band's right end begins.
inline void ExpectTitleWholeAndClearOfTheMark(wxWindow* title) {
    ASSERT_NE(title, nullptr);
    const wxWindow* band = title->GetParent();
    const wxString text = static_cast<wxControl*>(title)->GetLabel();
    SCOPED_TRACE(text.utf8_string());
    wxClientDC dc(title);
    dc.SetFont(title->GetFont());
    wxCoord width = 0;
    wxCoord height = 0;
    dc.GetMultiLineTextExtent(text, &width, &height);
    const wxRect rect = title->GetRect();
    EXPECT_GE(rect.GetWidth(), width) << "the title is cut";
    EXPECT_GE(rect.GetHeight(), height) << "the title is cut";
    EXPECT_GE(rect.GetLeft(), 0);
    EXPECT_LE(rect.GetBottom(), band->GetClientSize().GetHeight() - 1) << "the title runs out of the band";
    EXPECT_LE(rect.GetRight(), band->GetClientSize().GetWidth() - HeaderMarkWidth())
        << "the title runs under the mark of the header image";
}

// A static text shows its whole text: as large as its best size for it.
inline void ExpectTextWhole(wxWindow* window) {
    ASSERT_NE(window, nullptr);
    SCOPED_TRACE(static_cast<wxControl*>(window)->GetLabel().utf8_string());
    window->InvalidateBestSize();
    const wxSize best = window->GetBestSize();
    EXPECT_GE(window->GetSize().GetWidth(), best.GetWidth()) << "the text is cut";
    EXPECT_GE(window->GetSize().GetHeight(), best.GetHeight()) << "the text is cut";
}

}  // namespace vexmor::obpyx::test
