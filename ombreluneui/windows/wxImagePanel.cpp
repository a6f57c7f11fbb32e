/*
 * Draws the panel's image on each paint event, or at once through PaintNow. The three corner modes
 * draw the image unscaled at every paint. The scaled mode keeps one bitmap scaled to the panel and
 * remakes it only when the panel's size differs from the cached size. A size change triggers a
 * full repaint.
 */
#include "wxImagePanel.h"

#include <wx/dcclient.h>

namespace vexmor::obpyx {

wxBEGIN_EVENT_TABLE(wxImagePanel, wxPanel)
    EVT_PAINT(wxImagePanel::OnPaint)
    EVT_SIZE(wxImagePanel::OnSize)
wxEND_EVENT_TABLE()

wxImagePanel::wxImagePanel(wxWindow* parent, std::unique_ptr<wxImage> image, wxSize size,
                           int drawMode)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, size, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      image(std::move(image)),
      drawMode(drawMode) {}

wxImagePanel::~wxImagePanel() = default;

void wxImagePanel::Render(wxDC& dc) {
    // A missing header image leaves the panel in its background colour.
    if (!image || !image->IsOk()) return;
    const wxSize size = dc.GetSize();
    const int w = size.GetWidth();
    const int h = size.GetHeight();
    const int iw = image->GetWidth();
    switch (drawMode) {
    case TopLeft:
        dc.DrawBitmap(wxBitmap(*image, -1, 1.0), 0, 0, false);
        return;
    case TopRight:
        // Right-aligned: with w 400 and iw 120 the image starts at x 280; in a panel narrower than
        // the image, x is negative and the image's left part is cut off.
        dc.DrawBitmap(wxBitmap(*image, -1, 1.0), w - iw, 0, false);
        return;
    case TopCentre:
        // Centred: with w 400 and iw 120, x is 200 - 60 = 140.
        dc.DrawBitmap(wxBitmap(*image, -1, 1.0), w / 2 - iw / 2, 0, false);
        return;
    default:
        break;
    }
    if (w != cachedWidth || h != cachedHeight) {
        // A panel of no area has nothing to draw; scaling to it would fail.
        if (w <= 0 || h <= 0) return;
        cachedBitmap = wxBitmap(image->Scale(w, h, wxIMAGE_QUALITY_HIGH), -1, 1.0);
        cachedWidth = w;
        cachedHeight = h;
    }
    dc.DrawBitmap(cachedBitmap, 0, 0, false);
}

void wxImagePanel::PaintNow() {
    wxClientDC dc(this);
    Render(dc);
}

void wxImagePanel::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    Render(dc);
}

void wxImagePanel::OnSize(wxSizeEvent& event) {
    // The background is erased as well, so areas the image no longer covers are repainted. Skip
    // lets the size event reach the base handling.
    Refresh(true);
    event.Skip();
}

}  // namespace vexmor::obpyx
