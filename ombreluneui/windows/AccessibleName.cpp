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

// Further toolkit functions, found the same way.
template <typename Function>
Function Find(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

bool IsA(void* instance, const char* typeName) {
    const GType type = g_type_from_name(typeName);
    return instance && type != 0 && g_type_is_a(G_TYPE_FROM_INSTANCE(instance), type);
}

// The first widget inside widget, its internal parts included, that takes the keyboard focus;
// null when there is none.
void* FocusPartInside(void* widget) {
    using Callback = void (*)(void* child, void* data);
    using ForAll = void (*)(void* container, Callback callback, void* data);
    using CanFocus = int (*)(void* widget);
    static const auto forAll = Find<ForAll>("gtk_container_forall");
    static const auto canFocus = Find<CanFocus>("gtk_widget_get_can_focus");
    if (!forAll || !canFocus || !IsA(widget, "GtkContainer")) return nullptr;
    struct Search {
        CanFocus canFocus;
        void* found;
    } search{canFocus, nullptr};
    forAll(widget, [](void* child, void* data) {
        auto* state = static_cast<Search*>(data);
        if (state->found) return;
        state->found = state->canFocus(child) ? child : FocusPartInside(child);
    }, &search);
    return search.found;
}

// The part of window that takes the keyboard focus when window's own widget does not.
void* FocusPart(wxWindow* window) {
    using CanFocus = int (*)(void* widget);
    static const auto canFocus = Find<CanFocus>("gtk_widget_get_can_focus");
    void* const outer = window ? window->GetHandle() : nullptr;
    if (!outer || !canFocus || canFocus(outer)) return nullptr;
    return FocusPartInside(outer);
}

constexpr const char* kLabelledByKey = "ob-labelled-by";

// Makes accessible labelled by label (the relation to a label tied before is removed).
void LabelPart(GObject* accessible, GObject* label) {
    using TypeForName = int (*)(const char* name);
    using Relationship = int (*)(GObject* object, int type, GObject* target);
    static const auto typeForName = Find<TypeForName>("atk_relation_type_for_name");
    static const auto add = Find<Relationship>("atk_object_add_relationship");
    static const auto remove = Find<Relationship>("atk_object_remove_relationship");
    if (!typeForName || !add || !remove) return;
    const int labelledBy = typeForName("labelled-by");
    if (auto* earlier = static_cast<GObject*>(g_object_get_data(accessible, kLabelledByKey)))
        remove(accessible, labelledBy, earlier);
    add(accessible, labelledBy, label);
    g_object_set_data_full(accessible, kLabelledByKey, g_object_ref(label), g_object_unref);
}

}  // namespace

void TieLabel(wxWindow* label, wxWindow* control) {
    using SetMnemonicWidget = void (*)(void* label, void* widget);
    static const auto setMnemonicWidget = Find<SetMnemonicWidget>("gtk_label_set_mnemonic_widget");
    void* const labelWidget = label ? label->GetHandle() : nullptr;
    void* const controlWidget = control ? control->GetHandle() : nullptr;
    if (!setMnemonicWidget || !IsA(labelWidget, "GtkLabel") || !controlWidget) return;
    setMnemonicWidget(labelWidget, controlWidget);

    // Not every accessible object derives its labelled-by relation from the mnemonic (a GTK
    // choice's does not): it is set on the control and on its focused part.
    GObject* const labelAccessible = AccessibleOf(labelWidget);
    GObject* const controlAccessible = AccessibleOf(controlWidget);
    if (!labelAccessible || !controlAccessible) return;
    LabelPart(controlAccessible, labelAccessible);
    GObject* const partAccessible = AccessibleOf(FocusPart(control));
    if (!partAccessible) return;
    LabelPart(partAccessible, labelAccessible);
    int role = 0;
    g_object_get(controlAccessible, "accessible-role", &role, nullptr);
    g_object_set(partAccessible, "accessible-role", role, nullptr);
}

void SetFocusPartName(wxWindow* control, const wxString& name) {
    if (GObject* accessible = AccessibleOf(FocusPart(control)))
        g_object_set(accessible, "accessible-name", name.utf8_str().data(), nullptr);
}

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
