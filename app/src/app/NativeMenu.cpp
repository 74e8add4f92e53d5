/*
 * Builds a GTK menu bar: a fixed application menu first, then one menu for each page passed to
 * `set`. Every command item carries its command text as object data, and activating it hands that
 * text to the callback kept in the `Native` record. `set` throws all entries away and builds them
 * anew, so changed labels, check marks or enabled states need another `set`. The caller places the
 * widget from `bar` in its window.
 */
#include "kv/app/NativeMenu.h"

#include <gtk/gtk.h>

#include <string>

#include "kv/base/EngineVersion.h"

namespace kv::app {

/// The bar and what its items call. Items reach the callback through this record, which
/// lives as long as the bar.
struct NativeMenu::Native {
    GtkWidget* bar = nullptr;
    // Null unless the constructor got a real GtkWindow; `keys` is set exactly when this is.
    GtkWidget* window = nullptr;
    GtkAccelGroup* keys = nullptr;
    // Items hold this member's address, so the record must stay where it is on the heap while the
    // bar exists.
    Chosen chosen;
};

namespace {

constexpr char const* commandKey = "kv-command";

void chooseMenuCommand(GtkMenuItem* item, gpointer data) {
    auto* const native = static_cast<NativeMenu::Chosen*>(data);
    auto const* command = static_cast<char const*>(g_object_get_data(G_OBJECT(item), commandKey));
    // The callback may be empty, as it is once the destructor has begun.
    if (command != nullptr && *native) (*native)(command);
}

/// Minimises the window holding the bar: the nearest thing Linux desktops have to hiding
/// an application.
void hideKorvel(GtkMenuItem* item, gpointer) {
    GtkWidget* const top = gtk_widget_get_toplevel(GTK_WIDGET(item));
    if (GTK_IS_WINDOW(top)) gtk_window_iconify(GTK_WINDOW(top));
}

GtkWidget* commandItem(std::string const& title, std::string const& command, NativeMenu::Chosen* chosen,
                       bool checked) {
    GtkWidget* const item = checked ? gtk_check_menu_item_new_with_label(title.c_str())
                                    : gtk_menu_item_new_with_label(title.c_str());
    // Must come before the signal is connected: setting the check mark emits "activate", which
    // would otherwise run the command while the menu is being built.
    if (checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
    // The item owns this copy and g_free releases it with the item, so the caller's string may go.
    g_object_set_data_full(G_OBJECT(item), commandKey, g_strdup(command.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(chooseMenuCommand), chosen);
    return item;
}

void addToMenu(GtkWidget* menu, GtkWidget* item) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

void addSeparator(GtkWidget* menu) {
    addToMenu(menu, gtk_separator_menu_item_new());
}

/// A bar entry titled `title` opening `menu`.
void addToBar(GtkWidget* bar, std::string const& title, GtkWidget* menu) {
    GtkWidget* const entry = gtk_menu_item_new_with_label(title.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), entry);
}

// Binds Ctrl plus `key` and shows it beside the label. Without a window there is no accelerator
// group, and the item works by mouse alone.
void withKey(GtkWidget* item, GtkAccelGroup* keys, guint key) {
    if (keys != nullptr)
        gtk_widget_add_accelerator(item, "activate", keys, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
}

GtkWidget* applicationMenu(NativeMenu::Chosen* chosen, GtkAccelGroup* keys) {
    GtkWidget* const menu = gtk_menu_new();
    addToMenu(menu, commandItem("About Korvel", "app.about", chosen, false));
    addSeparator(menu);
    GtkWidget* const settings = commandItem("Settings\u2026", "view.preferences", chosen, false);
    withKey(settings, keys, GDK_KEY_comma);
    addToMenu(menu, settings);
    addSeparator(menu);
    GtkWidget* const hide = gtk_menu_item_new_with_label("Hide Korvel");
    g_signal_connect(hide, "activate", G_CALLBACK(hideKorvel), nullptr);
    addToMenu(menu, hide);
    addSeparator(menu);
    GtkWidget* const quit = commandItem("Quit Korvel", "app.quit", chosen, false);
    withKey(quit, keys, GDK_KEY_q);
    addToMenu(menu, quit);
    return menu;
}

}  // namespace

NativeMenu::NativeMenu(void* window, Chosen chosen) : native(std::make_unique<Native>()) {
    native->chosen = std::move(chosen);
    // A new widget's reference is floating; sinking it makes this object an owner, so the bar
    // survives being taken out of its container.
    native->bar = GTK_WIDGET(g_object_ref_sink(gtk_menu_bar_new()));
    if (window != nullptr && GTK_IS_WINDOW(window)) {
        // The reference keeps the window object valid until the destructor has removed the
        // accelerator group from it.
        native->window = GTK_WIDGET(g_object_ref(window));
        native->keys = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(native->window), native->keys);
    }
    set({});
    gtk_widget_show_all(native->bar);
}

NativeMenu::~NativeMenu() {
    // Cleared first, so nothing emitted during the teardown can reach the callback.
    native->chosen = nullptr;
    gtk_widget_destroy(native->bar);
    g_object_unref(native->bar);
    if (native->keys != nullptr) {
        gtk_window_remove_accel_group(GTK_WINDOW(native->window), native->keys);
        g_object_unref(native->keys);
        g_object_unref(native->window);
    }
}

bool NativeMenu::available() {
    return true;
}

void NativeMenu::set(std::vector<Menu> const& menus) {
    // The bar widget stays (the window holds it); its entries are replaced, and with them
    // the application menu's keys, which would otherwise be bound twice.
    GList* old = gtk_container_get_children(GTK_CONTAINER(native->bar));
    // GTK returns a fresh list, so destroying children does not disturb the walk. g_list_free then
    // frees the list's nodes only.
    for (GList* item = old; item != nullptr; item = item->next) gtk_widget_destroy(GTK_WIDGET(item->data));
    g_list_free(old);

    addToBar(native->bar, "Korvel", applicationMenu(&native->chosen, native->keys));
    for (Menu const& page : menus) {
        GtkWidget* const menu = gtk_menu_new();
        for (MenuItem const& entry : page.items) {
            if (entry.separatorBefore) addSeparator(menu);
            GtkWidget* const item = commandItem(entry.label, entry.command, &native->chosen, entry.checked);
            gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
            // The shortcut is only shown as a tooltip; no key is bound for it here.
            if (!entry.shortcut.empty()) gtk_widget_set_tooltip_text(item, entry.shortcut.c_str());
            addToMenu(menu, item);
        }
        addToBar(native->bar, page.title, menu);
    }
    // New GTK 3 widgets start hidden, so the rebuilt entries have to be shown each time.
    gtk_widget_show_all(native->bar);
}

// The pointer is borrowed: this object keeps its own reference and destroys the widget in its
// destructor.
void* NativeMenu::bar() const {
    return native->bar;
}

void showAbout(void* window) {
    GtkWindow* const parent = window != nullptr && GTK_IS_WINDOW(window) ? GTK_WINDOW(window) : nullptr;
    GtkWidget* const box =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "About Korvel");
    std::string const details =
        std::string("Korvel ") + std::string(engineVersionString()) + "\n\nA guitar amp and effects rig.";
    // Passed through "%s" so that a percent sign in the text is not read as a format.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", details.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "About Korvel");
    // Runs a nested main loop and returns only when the dialog is answered or closed, so other
    // events are handled in the meantime.
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

}  // namespace kv::app
