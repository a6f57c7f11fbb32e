#include "AccessibleName.h"

#include <wx/window.h>

#include <dlfcn.h>
#include <glib-object.h>

namespace vexmor::obpyx::AccessibleName {
namespace {

// GTK's gtk_widget_get_accessible, found in the toolkit the program already runs on (wx loads
// GTK; the program is not built against GTK's headers). The accessible object it returns is a
// GObject whose "accessible-name" and "accessible-description" properties are what the bridge
// publishes on the accessibility bus.
using GetAccessibleFunction = GObject* (*)(void* widget);

GetAccessibleFunction GetAccessible() {
    static const auto function =
        reinterpret_cast<GetAccessibleFunction>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
    return function;
}

GObject* AccessibleOf(void* widget) {
    const GetAccessibleFunction get = GetAccessible();
    return widget && get ? get(widget) : nullptr;
}

wxString Property(wxWindow* window, const char* property) {
    GObject* accessible = window ? AccessibleOf(window->GetHandle()) : nullptr;
    if (!accessible) return wxString();
    gchar* value = nullptr;
    g_object_get(accessible, property, &value, nullptr);
    const wxString text = value ? wxString::FromUTF8(value) : wxString();
    g_free(value);
    return text;
}

// Sets accessible properties (pairs of a property name and a value) on window's widgets.
template <typename... Properties>
void SetProperties(wxWindow* window, Properties... properties) {
    if (!window) return;
    void* const outer = window->GetHandle();
    void* const client = window->m_wxwindow;
    if (GObject* accessible = AccessibleOf(outer)) g_object_set(accessible, properties..., nullptr);
    if (client == outer) return;
    if (GObject* accessible = AccessibleOf(client)) g_object_set(accessible, properties..., nullptr);
}

}  // namespace

void Set(wxWindow* window, const wxString& name) {
    SetProperties(window, "accessible-name", name.utf8_str().data());
}

void Set(wxWindow* window, const wxString& name, const wxString& description) {
    SetProperties(window, "accessible-name", name.utf8_str().data(), "accessible-description",
                  description.utf8_str().data());
}

wxString GetName(wxWindow* window) { return Property(window, "accessible-name"); }

wxString GetDescription(wxWindow* window) { return Property(window, "accessible-description"); }

}  // namespace vexmor::obpyx::AccessibleName
