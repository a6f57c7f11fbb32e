// The window chrome that the key dialogs build in exactly the same way: the red header band with
// its white title, the thin separator line above the buttons, the button bar, and the colour rule
// that keeps the dialog, the bar and the line in the desktop's current colours.
#pragma once

#include "wxImagePanel.h"
#include "wxTransparentText.h"

#include <wx/button.h>
#include <wx/colour.h>
#include <wx/event.h>
#include <wx/panel.h>
#include <wx/sizer.h>

class wxStaticText;

namespace vexmor::obpyx {
namespace DialogChrome {

// The fixed colour of every header band: RGB(200, 16, 46).
wxColour HeaderColour();

struct HeaderBand {
    wxImagePanel* imagePanel = nullptr;  // header image, top-right, on the header colour
    wxTransparentText* title = nullptr;  // white title at (12, 20), as large as its text (FitHeaderTitle)
    wxBoxSizer* sizer = nullptr;         // horizontal; holds the image panel (1, wxEXPAND | wxRIGHT, 0)
};

// Builds the header band inside mainPanel: a 300 x 60 image panel with the header image and the
// header colour, and on it the title (its own font two points larger, bold when boldTitle, stock
// white). The caller puts band.sizer first in its main panel's sizer and disables the image
// panel at the end of its construction (DisableDecorations).
HeaderBand CreateHeaderBand(wxWindow* mainPanel, const wxString& title, bool boldTitle = false);

// Sizes the band's title to its text in its font, kept clear of the mark at the right end of the
// header image: the title stays at (12, 20) and is broken into lines where it would reach the mark
// in a band lineWidth wide; the band's minimum size, at least leastWidth by 60, grows to hold it
// (taller for a large font, wider only for a word that fits no line). Called again whenever the
// title's text changes.
void FitHeaderTitle(wxImagePanel* band, wxTransparentText* title, const wxString& text, int leastWidth,
                    int lineWidth);

// A 450 x 1 panel in wxSYS_COLOUR_BTNSHADOW. Add it with (0, wxEXPAND | wxALL, 0).
wxPanel* CreateSeparatorLine(wxWindow* mainPanel);

struct ButtonBar {
    wxPanel* panel = nullptr;          // 450 x 49, wxSYS_COLOUR_BTNFACE
    wxButton* okButton = nullptr;      // wxID_OK, 100 x 25 or as its text needs
    wxButton* cancelButton = nullptr;  // wxID_CANCEL, 100 x 25 or as its text needs
};

// A 450 x 49 panel with two buttons at its right end: wxID_OK with okLabel, then wxID_CANCEL with
// cancelLabel. Add the panel last to the main panel's sizer with (0, wxEXPAND | wxALL, 0).
ButtonBar CreateButtonBar(wxWindow* mainPanel, const wxString& okLabel, const wxString& cancelLabel);

// The colour rule, at construction and on every system colour change: the dialog in
// wxSYS_COLOUR_WINDOW, the button bar in wxSYS_COLOUR_BTNFACE, the separator line in
// wxSYS_COLOUR_BTNSHADOW; the header band keeps its fixed colours. Null windows are skipped.
void ApplyColourRule(wxWindow* dialog, wxWindow* buttonBar, wxWindow* separatorLine);

// Disables the header image panel and the separator line, so that they take neither focus nor
// clicks. Null windows are skipped.
void DisableDecorations(wxWindow* imagePanel, wxWindow* separatorLine);

// Gives label a minimum width of width, or of its whole text when that is wider: the toolkit wraps
// a label narrower than its text and the row shows only its first line, so a longer translation
// widens the label instead.
void KeepWholeLabel(wxStaticText* label, int width);

// Gives button a minimum size of least, or of what its text needs where that is larger (a large
// font, a longer translation): a button smaller than its text shows it cut.
void SizeButtonToText(wxButton* button, const wxSize& least);

// The close rule of a key dialog that waits for a result from the Controller: while waiting every
// button is disabled, and wx would end the modal loop on its own, so a close request is refused
// when it can be and the dialog stays until the result arrives. Otherwise the close goes on.
void CloseUnlessWaiting(wxCloseEvent& event, bool waiting);

}  // namespace DialogChrome
}  // namespace vexmor::obpyx
