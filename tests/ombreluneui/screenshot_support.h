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

#include <gtest/gtest.h>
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
    const wxRect band = title->GetParent()->GetScreenRect();
    ASSERT_GE(band.GetWidth(), 300);
    EXPECT_EQ(colourAt(band.GetTopLeft() + wxPoint(3, 3)), DialogChrome::HeaderColour());
    EXPECT_EQ(colourAt(band.GetBottomLeft() + wxPoint(3, -3)), DialogChrome::HeaderColour());

    const wxRect titleRect = title->GetScreenRect();
    int white = 0;
    for (int y = titleRect.GetTop(); y <= titleRect.GetBottom(); ++y)
        for (int x = titleRect.GetLeft(); x <= titleRect.GetRight(); ++x)
            if (shot.GetRed(x, y) > 230 && shot.GetGreen(x, y) > 230 && shot.GetBlue(x, y) > 230) ++white;
    EXPECT_GT(white, 30) << "no title drawn on the band";

    const wxRect area = window->GetScreenRect();
    std::set<unsigned long> colours;
    for (int y = band.GetBottom() + 1; y < area.GetBottom(); ++y)
        for (int x = area.GetLeft(); x < area.GetRight(); ++x)
            colours.insert((static_cast<unsigned long>(shot.GetRed(x, y)) << 16) |
                           (static_cast<unsigned long>(shot.GetGreen(x, y)) << 8) | shot.GetBlue(x, y));
    EXPECT_GT(colours.size(), 20u) << "the window below the band looks blank";
}

}  // namespace vexmor::obpyx::test
