// A static text that paints only its glyphs: no background, so that it can sit on an image panel
// and let the image and its colour show around the letters. The label is drawn exactly as set
// (an "&" stays visible) from the control's top-left corner, whatever alignment it was created
// with. Built on the generic static text, whose paint handler runs on every toolkit (a native
// GTK label never calls one).
#pragma once

// The port's wxStaticText first: the generic header suppresses it when it comes first.
#include <wx/stattext.h>
#include <wx/generic/stattextg.h>

namespace vexmor::obpyx {

class wxTransparentText : public wxGenericStaticText {
public:
    // Creates the control with all arguments unchanged, except that wxTRANSPARENT_WINDOW is added
    // to style.
    wxTransparentText(wxWindow* parent, wxWindowID id, const wxString& label,
                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                      long style = 0, const wxString& name = wxASCII_STR(wxStaticTextNameStr));

    // Draws the label at (0, 0) in the control's font and foreground colour, nothing else.
    virtual void OnPaint(wxPaintEvent& event);
    // Erases nothing, so whatever lies behind the text stays visible.
    virtual void OnEraseBackground(wxEraseEvent& event);

private:
    void HandlePaint(wxPaintEvent& event) { OnPaint(event); }
    void HandleEraseBackground(wxEraseEvent& event) { OnEraseBackground(event); }

    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
