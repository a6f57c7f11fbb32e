// Names for assistive tools: screen readers learn what a control is from the accessible name and
// description that the toolkit publishes on the accessibility bus. A control whose own text does
// not name it (a button that shows only an image, a list that draws its rows itself) gets them
// here.
#pragma once

#include <wx/string.h>

class wxWindow;

namespace vexmor::obpyx::AccessibleName {

// Publishes name as the accessible name of window's widgets (its outer widget and its client
// area, when wx made two); the description stays the toolkit's own (a tooltip's text). Does
// nothing where the toolkit has no accessible objects.
void Set(wxWindow* window, const wxString& name);
// The same with description (may be empty) as the accessible description.
void Set(wxWindow* window, const wxString& name, const wxString& description);

// Ties label to control: the label's mnemonic moves the keyboard focus to control, and the
// toolkit publishes the two as label and labelled control. Where control takes the keyboard
// focus in a part of its own (the button inside a GTK choice, which is what a screen reader is
// told has the focus), that part is labelled by label as well and presents itself in control's
// role. Tying label to another control unties it from the last one.
void TieLabel(wxWindow* label, wxWindow* control);

// Publishes name as the accessible name of the part of control that takes the keyboard focus
// (a choice's current item); does nothing where control takes the focus itself.
void SetFocusPartName(wxWindow* control, const wxString& name);

// What the toolkit publishes as the accessible name and description of window's outer widget;
// empty where it has none.
wxString GetName(wxWindow* window);
wxString GetDescription(wxWindow* window);

}  // namespace vexmor::obpyx::AccessibleName
