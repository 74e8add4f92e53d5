/*
 * Tests a menu bar on its way from the JSON that describes it to the GTK widgets that show it. The
 * parsing tests hand text to parseMenus and look at either the error it gives or the menus it
 * returns. The widget tests put the bar of a NativeMenu into a window, read the built entries back
 * through GTK into plain records, and activate entries to see which commands reach the fixture's
 * list. Those records hold bare widget pointers without a reference, so they must not be used once
 * the menu has been rebuilt. The about box is answered by a timer, because the call that shows it
 * does not return until the box is closed.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <variant>
#include <vector>

#include "GtkStage.h"
#include "kv/app/Menu.h"
#include "kv/app/NativeMenu.h"
#include "kv/base/Json.h"

namespace {

using kv::json;
using kv::app::Menu;
using kv::app::MenuItem;

// Gives "(menus)" when parsing succeeded, so a case that should have been refused fails as a
// readable text mismatch instead of throwing from std::get.
std::string errorOf(kv::app::MenusOrError const& result) {
    auto const* error = std::get_if<std::string>(&result);
    return error == nullptr ? std::string("(menus)") : *error;
}

TEST(ParseMenus, RefusesWhatIsNotAMenuBar) {
    struct Case {
        char const* argument;
        char const* error;
    };
    // The order of the checks shows here: a menu with no 'title' but a bad item is refused for the
    // item, so the title is optional although the message names it. One bad menu refuses the whole
    // list, even after a good one, as in the case with "items": null.
    Case const cases[] = {
        {"null", "'app.setMenu' needs a list of 'menus'"},
        {"[]", "'app.setMenu' needs a list of 'menus'"},
        {"{}", "'app.setMenu' needs a list of 'menus'"},
        {R"({"menus": {}})", "'app.setMenu' needs a list of 'menus'"},
        {R"({"menus": [3]})", "each menu needs a 'title' and 'items'"},
        {R"({"menus": [{"title": "Edit"}]})", "each menu needs a 'title' and 'items'"},
        {R"({"menus": [{"title": "Edit", "items": {}}]})", "each menu needs a 'title' and 'items'"},
        {R"({"menus": [{"items": [1]}]})", "each menu item is an object"},
        {R"({"menus": [{"items": []}, {"items": null}]})", "each menu needs a 'title' and 'items'"},
        {R"({"menus": [{"title": 4, "items": []}]})", "a menu's 'title' is a text"},
        {R"({"menus": [{"items": [{"label": true}]}]})", "a menu's 'label' is a text"},
        {R"({"menus": [{"items": [{"enabled": "yes"}]}]})", "a menu item's 'enabled' is true or false"},
        {R"({"menus": [{"items": [{"checked": 1}]}]})", "a menu item's 'checked' is true or false"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(errorOf(kv::app::parseMenus(json::parse(c.argument))), c.error);
    }
}

// The unknown member "extra" is ignored, and an item that is an empty object is accepted: its
// texts are empty and its flags false, except `enabled`, which is true unless the page says
// otherwise.
TEST(ParseMenus, ReadsMenusWithTheirDefaults) {
    auto const result = kv::app::parseMenus(json::parse(R"({"menus": [
        {"id": "edit", "title": "Edit", "items": [
            {"command": "edit.undo", "label": "Undo", "shortcut": "Ctrl+Z", "enabled": false},
            {"command": "view.meters", "label": "Meters", "checked": true, "separatorBefore": true, "extra": 1},
            {}]},
        {"items": []}]})"));
    // Has to be an ASSERT, as the std::get below throws when the result holds an error; the
    // streamed text then tells which one.
    ASSERT_TRUE(std::holds_alternative<std::vector<Menu>>(result)) << errorOf(result);
    auto const& menus = std::get<std::vector<Menu>>(result);
    ASSERT_EQ(menus.size(), 2U);
    EXPECT_EQ(menus[0].title, "Edit");
    ASSERT_EQ(menus[0].items.size(), 3U);
    MenuItem const& undo = menus[0].items[0];
    EXPECT_EQ(undo.command, "edit.undo");
    EXPECT_EQ(undo.label, "Undo");
    EXPECT_EQ(undo.shortcut, "Ctrl+Z");
    EXPECT_FALSE(undo.enabled);
    EXPECT_FALSE(undo.checked);
    EXPECT_TRUE(menus[0].items[1].checked);
    EXPECT_TRUE(menus[0].items[1].separatorBefore);
    MenuItem const& empty = menus[0].items[2];
    EXPECT_EQ(empty.command, "");
    EXPECT_EQ(empty.label, "");
    EXPECT_TRUE(empty.enabled);
    EXPECT_FALSE(empty.checked);
    EXPECT_FALSE(empty.separatorBefore);
    EXPECT_EQ(menus[1].title, "") << "a menu without a title gets an empty one";

    // An empty list is valid, unlike a missing one: it describes a bar without page menus.
    auto const none = kv::app::parseMenus(json::parse(R"({"menus": []})"));
    ASSERT_TRUE(std::holds_alternative<std::vector<Menu>>(none));
    EXPECT_TRUE(std::get<std::vector<Menu>>(none).empty());
}

/// What one entry of a built menu shows.
struct Shown {
    std::string label;  ///< "-" for a separator
    bool sensitive = true;
    // Tells the kind of widget, not its state; `active` can be true only when this is.
    bool check = false;
    bool active = false;
    std::string tip;
    // True when an accelerator is attached to the widget. A shortcut that is merely written in the
    // tooltip does not count.
    bool hasKey = false;
    // Borrowed from the menu, with no reference taken.
    GtkWidget* widget = nullptr;
};

// GTK hands over the list but not the widgets in it, so the list is freed and the children are
// left alone.
std::vector<GtkWidget*> childrenOf(GtkWidget* shell) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* item = list; item != nullptr; item = item->next) out.push_back(GTK_WIDGET(item->data));
    g_list_free(list);
    return out;
}

// Reads the entries in menu order, separators included, so indices into the result count them too.
// The bar entry must have a submenu.
std::vector<Shown> shownIn(GtkWidget* barEntry) {
    std::vector<Shown> out;
    GtkWidget* const menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(barEntry));
    for (GtkWidget* child : childrenOf(menu)) {
        Shown shown;
        shown.widget = child;
        // Tested first because a separator is itself a kind of menu item; its other fields keep
        // their defaults.
        if (GTK_IS_SEPARATOR_MENU_ITEM(child)) {
            shown.label = "-";
            out.push_back(shown);
            continue;
        }
        shown.label = gtk_menu_item_get_label(GTK_MENU_ITEM(child));
        // This is the item's own flag, whatever the state of its parents.
        shown.sensitive = gtk_widget_get_sensitive(child) != FALSE;
        shown.check = GTK_IS_CHECK_MENU_ITEM(child);
        // The check on the left keeps the cast away from items that are not check items.
        shown.active = shown.check && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(child)) != FALSE;
        // GTK returns a copy that the caller frees, or null without a tooltip, which leaves `tip`
        // empty.
        if (gchar* tip = gtk_widget_get_tooltip_text(child); tip != nullptr) {
            shown.tip = tip;
            g_free(tip);
        }
        // The list is the caller's to free, the closures in it are not; a null list means no key.
        GList* keys = gtk_widget_list_accel_closures(child);
        shown.hasKey = keys != nullptr;
        g_list_free(keys);
        out.push_back(shown);
    }
    return out;
}

std::string barTitle(GtkWidget* entry) {
    return gtk_menu_item_get_label(GTK_MENU_ITEM(entry));
}

class MenuBarTest : public kv::test::GtkStage {
protected:
    void SetUp() override {
        GtkStage::SetUp();
        // A skip or a fatal failure in the base only returns from the base's own SetUp, so it is
        // looked at here before more widgets are made.
        if (IsSkipped() || HasFatalFailure()) return;
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        menu = std::make_unique<kv::app::NativeMenu>(window,
                                                     [this](std::string const& c) { chosen.push_back(c); });
        gtk_container_add(GTK_CONTAINER(window), static_cast<GtkWidget*>(menu->bar()));
    }
    void TearDown() override {
        // The menu was given the window, so it goes while the window still exists. TearDown also
        // runs after a skipped SetUp, hence the null check on the window; resetting an empty menu
        // pointer does nothing.
        menu.reset();
        if (window != nullptr) gtk_widget_destroy(window);
        settle();
    }
    // Needs a live menu, so it cannot be called after menu.reset().
    GtkWidget* bar() const { return static_cast<GtkWidget*>(menu->bar()); }

    GtkWidget* window = nullptr;
    std::unique_ptr<kv::app::NativeMenu> menu;
    // Commands passed to the menu's callback, in the order they came.
    std::vector<std::string> chosen;
};

TEST_F(MenuBarTest, StartsWithTheApplicationMenuAlone) {
    auto const entries = childrenOf(bar());
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(barTitle(entries[0]), "Korvel");
    auto const items = shownIn(entries[0]);
    std::vector<std::string> labels;
    for (Shown const& item : items) labels.push_back(item.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"About Korvel", "-", "Settings\u2026", "-", "Hide Korvel",
                                                "-", "Quit Korvel"}));
    // Odd positions are separators, so the four real entries are at 0, 2, 4 and 6.
    EXPECT_FALSE(items[0].hasKey);
    EXPECT_TRUE(items[2].hasKey);
    EXPECT_FALSE(items[4].hasKey) << "hiding has no key";
    EXPECT_TRUE(items[6].hasKey);
    // This list belongs to GTK and is not freed. Just its first group is searched, so both keys
    // must be in that one.
    GSList* const groups = gtk_accel_groups_from_object(G_OBJECT(window));
    ASSERT_NE(groups, nullptr) << "the application menu's keys belong to the window";
    GtkAccelGroup* const keys = GTK_ACCEL_GROUP(groups->data);
    guint found = 0;
    EXPECT_NE(gtk_accel_group_query(keys, GDK_KEY_q, GDK_CONTROL_MASK, &found), nullptr) << "Ctrl+Q quits";
    EXPECT_NE(gtk_accel_group_query(keys, GDK_KEY_comma, GDK_CONTROL_MASK, &found), nullptr)
        << "Ctrl+, opens settings";

    // Activating runs the handlers before it returns, so `chosen` can be compared without running
    // the main loop.
    gtk_menu_item_activate(GTK_MENU_ITEM(items[0].widget));
    gtk_menu_item_activate(GTK_MENU_ITEM(items[2].widget));
    gtk_menu_item_activate(GTK_MENU_ITEM(items[6].widget));
    EXPECT_EQ(chosen, (std::vector<std::string>{"app.about", "view.preferences", "app.quit"}));
}

TEST_F(MenuBarTest, BuildsThePageMenusAfterTheApplicationMenu) {
    auto const parsed = kv::app::parseMenus(json::parse(R"({"menus": [
        {"title": "Edit", "items": [
            {"command": "edit.undo", "label": "Undo", "shortcut": "Ctrl+Z", "enabled": false},
            {"command": "view.meters", "label": "Meters", "checked": true, "separatorBefore": true}]},
        {"title": "View", "items": [{"command": "view.zoom", "label": "Zoom", "separatorBefore": true}]}]})"));
    menu->set(std::get<std::vector<Menu>>(parsed));
    auto const entries = childrenOf(bar());
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(barTitle(entries[0]), "Korvel");
    EXPECT_EQ(barTitle(entries[1]), "Edit");
    EXPECT_EQ(barTitle(entries[2]), "View");

    // Two items make three entries, because `separatorBefore` puts a separator widget in front of
    // "Meters".
    auto const edit = shownIn(entries[1]);
    ASSERT_EQ(edit.size(), 3U);
    EXPECT_EQ(edit[0].label, "Undo");
    EXPECT_FALSE(edit[0].sensitive);
    // The page's shortcut is shown as a tooltip and not bound as a key.
    EXPECT_EQ(edit[0].tip, "Ctrl+Z");
    EXPECT_FALSE(edit[0].hasKey) << "a page item never has a key";
    EXPECT_FALSE(edit[0].check);
    EXPECT_EQ(edit[1].label, "-");
    EXPECT_EQ(edit[2].label, "Meters");
    EXPECT_TRUE(edit[2].active);
    EXPECT_TRUE(edit[2].sensitive);
    EXPECT_EQ(edit[2].tip, "");
    auto const view = shownIn(entries[2]);
    ASSERT_EQ(view.size(), 2U);
    EXPECT_EQ(view[0].label, "-") << "a separator before the first item tops the menu";

    // The positions count separators: edit[2] is "Meters" and view[1] is "Zoom".
    gtk_menu_item_activate(GTK_MENU_ITEM(edit[2].widget));
    gtk_menu_item_activate(GTK_MENU_ITEM(view[1].widget));
    EXPECT_EQ(chosen, (std::vector<std::string>{"view.meters", "view.zoom"}));

    // Setting an empty list takes the page menus away and leaves the application menu; the
    // pointers in `edit` and `view` are not used after this.
    menu->set({});
    EXPECT_EQ(childrenOf(bar()).size(), 1U);
}

TEST_F(MenuBarTest, NothingIsCalledOnceTheMenuIsGone) {
    GtkWidget* const entry = childrenOf(bar())[0];
    GtkWidget* const about = shownIn(entry)[0].widget;
    // The reference keeps the widget valid for the activation below, whatever the menu releases
    // when it goes.
    g_object_ref(about);
    menu.reset();
    // The fixture and its `chosen` list are still alive, so a handler left connected would show up
    // there.
    gtk_menu_item_activate(GTK_MENU_ITEM(about));
    g_object_unref(about);
    EXPECT_TRUE(chosen.empty());
}

TEST_F(MenuBarTest, AboutBoxShowsItsTextsAndReturnsWhenClosed) {
    struct Seen {
        std::string text;
        std::string secondary;
        std::string button;
    } seen;
    // Must be set before showAbout, which blocks: the timer then runs inside that call. The lambda
    // captures nothing, as a C callback cannot, so `seen` travels as the data pointer.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
            auto* const into = static_cast<Seen*>(data);
            GList* windows = gtk_window_list_toplevels();
            GtkWidget* box = nullptr;
            // The test's own window is a toplevel too, so a visible message dialog is looked for.
            for (GList* item = windows; item != nullptr; item = item->next)
                if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                    box = GTK_WIDGET(item->data);
            g_list_free(windows);
            // The box is not up yet; the timer tries again 50 ms later.
            if (box == nullptr) return G_SOURCE_CONTINUE;
            gchar* text = nullptr;
            gchar* secondary = nullptr;
            // Both strings are copies to be freed, and either may be null.
            g_object_get(box, "text", &text, "secondary-text", &secondary, nullptr);
            into->text = text != nullptr ? text : "";
            into->secondary = secondary != nullptr ? secondary : "";
            g_free(text);
            g_free(secondary);
            GtkWidget* const ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
            into->button = ok != nullptr ? gtk_button_get_label(GTK_BUTTON(ok)) : "";
            // This ends the wait in showAbout; removing the timer then keeps it from firing after
            // `seen` is gone.
            gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
            return G_SOURCE_REMOVE;
        },
        &seen);
    kv::app::showAbout(window);
    EXPECT_EQ(seen.text, "About Korvel");
    EXPECT_EQ(seen.secondary, "Korvel 1.0.0\n\nA guitar amp and effects rig.");
    // The label's wording is left open. It is empty when the box has no button for the OK
    // response, so this also checks that there is one.
    EXPECT_FALSE(seen.button.empty());
}

}  // namespace
