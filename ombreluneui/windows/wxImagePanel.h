// A panel that draws one image: at its top-left, top-right or top-centre corner, or scaled to the
// whole panel. Whatever the image does not cover shows the panel's background colour; a missing
// (not valid) image leaves the whole panel in that colour.
#pragma once

#include <wx/bitmap.h>
#include <wx/dc.h>
#include <wx/image.h>
#include <wx/panel.h>

#include <memory>

namespace vexmor::obpyx {

// How wxImagePanel places its image. Every value other than TopLeft, TopRight and TopCentre
// means Scaled.
enum ImagePanelDrawMode : int {
    TopLeft = 0,
    TopRight = 1,
    TopCentre = 2,
    Scaled = 3,
};

class wxImagePanel : public wxPanel {
public:
    // Child of parent with id wxID_ANY, the given size, style wxTAB_TRAVERSAL | wxNO_BORDER and
    // the name "panel". Takes the image over (null is accepted and draws nothing).
    wxImagePanel(wxWindow* parent, std::unique_ptr<wxImage> image, wxSize size, int drawMode);
    ~wxImagePanel() override;

    // Draws the image on dc by the draw mode; dc.GetSize() is the area drawn into.
    void Render(wxDC& dc);
    // Renders at once on a client DC, for a redraw outside a paint event.
    void PaintNow();

    void OnPaint(wxPaintEvent& event);
    // Repaints the whole panel and lets the size event travel on.
    void OnSize(wxSizeEvent& event);

    int GetDrawMode() const { return drawMode; }
    // The image drawn, or null.
    const wxImage* GetImage() const { return image.get(); }
    // The size for which the scaled bitmap was last made; (-1, -1) before the first scaled drawing.
    wxSize GetCachedSize() const { return wxSize(cachedWidth, cachedHeight); }

private:
    std::unique_ptr<wxImage> image;
    wxBitmap cachedBitmap;
    int cachedWidth = -1;
    int cachedHeight = -1;
    int drawMode;

    wxDECLARE_EVENT_TABLE();
};

}  // namespace vexmor::obpyx
