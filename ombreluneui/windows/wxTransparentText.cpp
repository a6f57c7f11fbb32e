#include "wxTransparentText.h"

#include <wx/dcclient.h>

namespace vexmor::obpyx {

wxBEGIN_EVENT_TABLE(wxTransparentText, wxGenericStaticText)
    EVT_ERASE_BACKGROUND(wxTransparentText::HandleEraseBackground)
    EVT_PAINT(wxTransparentText::HandlePaint)
wxEND_EVENT_TABLE()

wxTransparentText::wxTransparentText(wxWindow* parent, wxWindowID id, const wxString& label,
                                     const wxPoint& pos, const wxSize& size, long style,
                                     const wxString& name) {
    // Painted entirely by OnPaint: the toolkit must not fill the background first.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Create(parent, id, label, pos, size, style | wxTRANSPARENT_WINDOW, name);
    // The generic text binds its own paint handler when it is created, and bound handlers run
    // before the event table; this later binding runs before that one.
    Bind(wxEVT_PAINT, &wxTransparentText::HandlePaint, this);
}

void wxTransparentText::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    dc.SetFont(GetFont());
    dc.SetTextForeground(GetForegroundColour());
    dc.DrawText(GetLabel(), 0, 0);
}

void wxTransparentText::OnEraseBackground(wxEraseEvent&) {}

}  // namespace vexmor::obpyx
