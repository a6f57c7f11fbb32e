/*
 * Builds the chrome the key dialogs share from wx controls and keeps no state between calls.
 * CreateHeaderBand makes the coloured image panel with its title and hands the title to
 * FitHeaderTitle. FitHeaderTitle measures the bright mark at the image's right end (MarkWidth),
 * breaks the title at blanks to keep clear of it (Wrapped), and grows the band's minimum size to
 * hold the result. CreateButtonBar sizes its two buttons through SizeButtonToText. The remaining
 * helpers are called by the dialogs at construction, on colour changes and on close requests.
 */
#include "DialogChrome.h"

#include "wxHelper.h"
#include "wxImagePanel.h"
#include "wxTransparentText.h"

#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/stattext.h>

#include <algorithm>

namespace vexmor::obpyx::DialogChrome {

wxColour HeaderColour() {
    return wxColour(200, 16, 46, 255);
}

HeaderBand CreateHeaderBand(wxWindow* mainPanel, const wxString& title, bool boldTitle) {
    HeaderBand band;
    // The 300 x 60 given here is only a start; FitHeaderTitle later sets the band's real minimum
    // size.
    band.imagePanel = new wxImagePanel(mainPanel, wxHelper::GetHeaderImage(), wxSize(300, 60), TopRight);
    band.imagePanel->SetBackgroundColour(HeaderColour());

    band.title = new wxTransparentText(band.imagePanel, wxID_ANY, title, wxPoint(12, 20),
                                       wxSize(250, 20), wxALIGN_CENTRE_HORIZONTAL, "staticText");
    // The font is enlarged and made bold before fitting, because FitHeaderTitle measures the text
    // in the title's current font.
    wxFont font = band.title->GetFont();
    font.SetPointSize(font.GetPointSize() + 2);
    if (boldTitle) font.SetWeight(wxFONTWEIGHT_BOLD);
    band.title->SetFont(font);
    band.title->SetForegroundColour(*wxWHITE);

    // Every key dialog is at least as wide as its button bar.
    FitHeaderTitle(band.imagePanel, band.title, title, 300, 450);

    band.sizer = new wxBoxSizer(wxHORIZONTAL);
    // Proportion 1 with wxEXPAND lets the image panel take all the width the band's sizer is
    // given.
    band.sizer->Add(band.imagePanel, 1, wxEXPAND | wxRIGHT, 0);
    return band;
}

namespace {

constexpr int kTitleLeft = 12;
constexpr int kTitleTop = 20;
constexpr int kBandHeight = 60;

// The width of the mark at the right end of the header image: from its leftmost nearly white pixel
// to the image's right edge (the stripes beside it are only shades of the band's colour).
int MarkWidth(const wxImage* image) {
    // A missing or unloadable image counts as having no mark, so the title gets the full room.
    if (image == nullptr || !image->IsOk()) return 0;
    const int width = image->GetWidth();
    // Columns are scanned from the left, so the first bright pixel found marks the mark's left
    // edge. For example, a 300-pixel image whose first bright pixel is at x 240 gives 60. A pixel
    // counts when each channel is above 200 and it is opaque or the image has no alpha.
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < image->GetHeight(); ++y) {
            const bool opaque = !image->HasAlpha() || image->GetAlpha(x, y) > 128;
            if (opaque && image->GetRed(x, y) > 200 && image->GetGreen(x, y) > 200 && image->GetBlue(x, y) > 200) {
                return width - x;
            }
        }
    }
    return 0;
}

// text broken at blanks into lines no wider than width in title's font (a word wider than that
// stands on a line of its own).
wxString Wrapped(wxWindow* title, const wxString& text, int width) {
    wxString result;
    wxString line;
    wxString word;
    // A pending word joins the current line unless that would make a non-empty line wider than
    // width; then the line moves to result and the word starts a new one.
    const auto flushWord = [&] {
        if (word.empty()) return;
        const wxString joined = line.empty() ? word : line + " " + word;
        // A word is never measured on its own: the first word of a line is placed whatever its
        // width.
        if (!line.empty() && title->GetTextExtent(joined).GetWidth() > width) {
            result += (result.empty() ? "" : "\n") + line;
            line = word;
        } else {
            line = joined;
        }
        word.clear();
    };
    // Only the blank separates words. A run of blanks yields empty words, which flushWord skips,
    // so runs collapse to one; tabs and newlines stay inside words.
    for (const wxUniChar c : text) {
        if (c == ' ') {
            flushWord();
        } else {
            word += c;
        }
    }
    flushWord();
    // The last line is still open after the final flush and is added here.
    if (!line.empty()) result += (result.empty() ? "" : "\n") + line;
    return result;
}

}  // namespace

void FitHeaderTitle(wxImagePanel* band, wxTransparentText* title, const wxString& text, int leastWidth,
                    int lineWidth) {
    const int mark = MarkWidth(band->GetImage());
    // The title ends a margin before the mark begins.
    const int room = std::max(1, std::max(leastWidth, lineWidth) - 2 * kTitleLeft - mark);
    // Text that fits stays as given, unwrapped.
    const wxString lines = title->GetTextExtent(text).GetWidth() <= room ? text : Wrapped(title, text, room);
    title->SetLabel(lines);
    // A client DC in the title's font measures every line of the label together.
    wxClientDC dc(title);
    dc.SetFont(title->GetFont());
    wxCoord textWidth = 0;
    wxCoord textHeight = 0;
    dc.GetMultiLineTextExtent(lines, &textWidth, &textHeight);
    title->SetSize(kTitleLeft, kTitleTop, textWidth, textHeight);
    // The width is leastWidth or margins plus text plus mark: a 400-pixel line with a 60-pixel
    // mark gives 484. The height is 60 or 20 + text + 10: a 20-pixel line gives 50, so 60.
    band->SetMinSize(wxSize(std::max(leastWidth, 2 * kTitleLeft + textWidth + mark),
                            std::max(kBandHeight, kTitleTop + textHeight + kTitleTop / 2)));
    // The band is repainted so the resized title shows.
    band->Refresh();
}

wxPanel* CreateSeparatorLine(wxWindow* mainPanel) {
    auto* line = new wxPanel(mainPanel, wxID_ANY, wxDefaultPosition, wxSize(450, 1),
                             wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    line->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
    return line;
}

ButtonBar CreateButtonBar(wxWindow* mainPanel, const wxString& okLabel, const wxString& cancelLabel) {
    ButtonBar bar;
    bar.panel = new wxPanel(mainPanel, wxID_ANY, wxDefaultPosition, wxSize(450, 49),
                            wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    bar.panel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    // As high as its buttons with their margins need: 49 pixels at the usual font.
    bar.panel->SetMinSize(wxSize(450, -1));
    bar.okButton = new wxButton(bar.panel, wxID_OK, okLabel, wxDefaultPosition, wxSize(100, 25), 0,
                                wxDefaultValidator, "button");
    bar.cancelButton = new wxButton(bar.panel, wxID_CANCEL, cancelLabel, wxDefaultPosition,
                                    wxSize(100, 25), 0, wxDefaultValidator, "button");
    // The buttons are sized after creation, so a longer label or a larger font widens them.
    SizeButtonToText(bar.okButton, wxSize(100, 25));
    SizeButtonToText(bar.cancelButton, wxSize(100, 25));

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    // The stretch spacer pushes both buttons to the right end. OK sits 10 pixels left of Cancel,
    // and Cancel keeps 12 pixels from the edge.
    row->AddStretchSpacer(1);
    row->Add(bar.okButton, 0, wxTOP | wxBOTTOM, 12);
    row->AddSpacer(10);
    row->Add(bar.cancelButton, 0, wxRIGHT | wxTOP | wxBOTTOM, 12);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(row, 0, wxEXPAND, 0);
    bar.panel->SetSizer(sizer);
    return bar;
}

void ApplyColourRule(wxWindow* dialog, wxWindow* buttonBar, wxWindow* separatorLine) {
    if (dialog) {
        dialog->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
        dialog->Refresh();
    }
    if (buttonBar) {
        buttonBar->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
        buttonBar->Refresh();
    }
    if (separatorLine) {
        separatorLine->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
        separatorLine->Refresh();
    }
}

void DisableDecorations(wxWindow* imagePanel, wxWindow* separatorLine) {
    if (imagePanel) imagePanel->Enable(false);
    if (separatorLine) separatorLine->Enable(false);
}

void KeepWholeLabel(wxStaticText* label, int width) {
    label->SetMinSize(wxSize(std::max(width, label->GetBestSize().GetWidth()), -1));
}

void SizeButtonToText(wxButton* button, const wxSize& least) {
    // The best size follows the label and the font; the size given at construction is only the
    // least one.
    button->SetMinSize(least);
    // Dropping the cached best size makes GetBestSize measure the current label and font. Each
    // dimension then takes the larger value: least 100 x 25 and best 130 x 23 give 130 x 25.
    button->InvalidateBestSize();
    const wxSize best = button->GetBestSize();
    button->SetMinSize(wxSize(std::max(least.GetWidth(), best.GetWidth()), std::max(least.GetHeight(), best.GetHeight())));
}

void CloseUnlessWaiting(wxCloseEvent& event, bool waiting) {
    // A forced close cannot be vetoed and goes on even while waiting.
    if (waiting && event.CanVeto()) {
        event.Veto();
        return;
    }
    // Skip hands the request on to the default close handling.
    event.Skip();
}

}  // namespace vexmor::obpyx::DialogChrome
