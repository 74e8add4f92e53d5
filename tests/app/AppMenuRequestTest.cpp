// The menu bar as the app's parts drive it: "app.setMenu" replaces the page's menus or is
// refused and leaves the bar; a chosen item of the application menu reaches the page.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AppAudioHarness.h"
#include "GtkStage.h"
#include "TempHome.h"
#include "kv/app/AppParts.h"
#include "kv/app/NativeMenu.h"
#include "kv/base/Json.h"
#include "kv/host/PluginCore.h"

namespace {

using kv::json;

// Requests go in through AppParts::handle and the outcome is read from the GTK widgets of the menu
// bar, so the tests see what a user would. A chosen item takes the other way: the widget calls
// NativeMenu, whose callback hands the command to menuChosen(), and it ends as a page event in
// events or as an app command in commands. The menu and the parts refer to each other, so the
// fixture builds the menu first and destroys the parts first.
std::vector<GtkWidget*> entriesOf(GtkWidget* shell) {
    std::vector<GtkWidget*> out;
    // GTK returns a new list whose nodes belong to the caller while the widgets stay with the
    // container, so only the list is freed. The pointers last no longer than the widgets, so they
    // are fetched again after the menus change.
    GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* item = list; item != nullptr; item = item->next) out.push_back(GTK_WIDGET(item->data));
    g_list_free(list);
    return out;
}

std::vector<std::string> titlesOf(GtkWidget* bar) {
    std::vector<std::string> titles;
    for (GtkWidget* entry : entriesOf(bar))
        titles.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(entry)));
    return titles;
}

class AppMenuRequestTest : public kv::test::GtkStage {
protected:
    void SetUp() override {
        GtkStage::SetUp();
        // After a skip or a failed base setup the members stay null, which the resets in TearDown
        // accept.
        if (IsSkipped() || HasFatalFailure()) return;
        home = std::make_unique<kv::test::TempHome>();
        core = std::make_unique<kv::host::PluginCore>(kv::host::PluginKind::effect, "Standalone", "");
        // The menu exists before the parts do and outlives them in TearDown, so a command in
        // between finds parts null and is dropped.
        menu = std::make_unique<kv::app::NativeMenu>(nullptr, [this](std::string const& command) {
            if (parts) parts->menuChosen(command);
        });
        kv::app::AppPartsOptions options;
        options.dataFolder = home->dataRoot() / "Korvel";
        options.menu = menu.get();
        options.post = queue.poster();
        options.appCommand = [this](std::string const& command) { commands.push_back(command); };
        options.seams.events = [this](std::string_view event, json const& payload) {
            events.emplace_back(std::string(event), payload);
        };
        parts = std::make_unique<kv::app::AppParts>(*core, std::move(options));
    }
    void TearDown() override {
        // The parts hold a plain pointer to the menu and a reference to the core, so they must go
        // before both.
        parts.reset();
        menu.reset();
        core.reset();
        home.reset();
        settle();
    }

    json setMenu(json const& argument) {
        json answer;
        // The reply writes to a local variable, so this helper suits only requests answered before
        // handle() returns. Without a reply the answer stays null.
        kv::app::AppParts::Reply reply = [&answer](json value) { answer = std::move(value); };
        EXPECT_TRUE(parts->handle("app.setMenu", argument, reply));
        return answer;
    }
    GtkWidget* bar() const { return static_cast<GtkWidget*>(menu->bar()); }

    std::unique_ptr<kv::test::TempHome> home;
    std::unique_ptr<kv::host::PluginCore> core;
    std::unique_ptr<kv::app::NativeMenu> menu;
    kv::test::MainQueue queue;
    std::unique_ptr<kv::app::AppParts> parts;
    std::vector<std::string> commands;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(AppMenuRequestTest, ARefusedMenuBarLeavesTheLastOne) {
    EXPECT_TRUE(parts->uiOptions().features["nativeMenu"].get<bool>());
    // View has an empty list of items, which is accepted; the last refused case below has no items
    // key at all.
    json const twoMenus = {
        {"menus", json::array({{{"title", "Edit"}, {"items", json::array({{{"command", "edit.undo"}}})}},
                               {{"title", "View"}, {"items", json::array()}}})}};
    EXPECT_EQ(setMenu(twoMenus), (json{{"ok", true}, {"value", json::object()}}));
    // The application's own menu stays in front although the request does not name it.
    EXPECT_EQ(titlesOf(bar()), (std::vector<std::string>{"Korvel", "Edit", "View"}));

    for (json const& refused :
         {json(), json{{"menus", 3}}, json{{"menus", json::array({{{"title", "X"}}})}}}) {
        // All three cases are handled requests that answer with an error: no argument, menus that
        // are not a list, and a menu without items. The titles are compared after each, so a
        // half-applied change would show.
        json const answer = setMenu(refused);
        EXPECT_EQ(answer["ok"], false) << refused.dump();
        EXPECT_TRUE(answer["error"].is_string());
        EXPECT_EQ(titlesOf(bar()), (std::vector<std::string>{"Korvel", "Edit", "View"})) << refused.dump();
    }
    // An empty list is valid and takes away the page's menus, leaving the application menu.
    EXPECT_EQ(setMenu({{"menus", json::array()}}), (json{{"ok", true}, {"value", json::object()}}));
    EXPECT_EQ(titlesOf(bar()), std::vector<std::string>{"Korvel"});
}

TEST_F(AppMenuRequestTest, SettingsSendsAMenuCommandToThePage) {
    GtkWidget* const application = entriesOf(bar()).at(0);
    std::vector<GtkWidget*> const items = entriesOf(gtk_menu_item_get_submenu(GTK_MENU_ITEM(application)));
    // Items are picked by position below, so the count and the label are checked first.
    ASSERT_EQ(items.size(), 7u);
    ASSERT_EQ(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(items[2]))), "Settings\u2026");
    // Events sent while the parts were set up must not count among those caused by the two
    // activations.
    events.clear();
    gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));
    // This item goes to the app and not to the page, which is why one event and one command are
    // expected from two activations.
    gtk_menu_item_activate(GTK_MENU_ITEM(items[6]));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "menu.command");
    EXPECT_EQ(events[0].second, (json{{"command", "view.preferences"}}));
    EXPECT_EQ(commands, std::vector<std::string>{"app.quit"});
}

}  // namespace
