#pragma once

#include <string>
#include <variant>
#include <vector>

#include "kv/base/JsonFwd.h"

/// The page's menus, as "app.setMenu" sends them: the whole menu bar but the application
/// menu, which the app always puts in front.
namespace kv::app {

/// One item of a page menu.
struct MenuItem {
    std::string command;  ///< sent back in "menu.command" when chosen
    std::string label;
    std::string shortcut;  ///< the page's own key text: shown as the tool tip, never bound
    bool enabled = true;
    bool checked = false;
    bool separatorBefore = false;
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

/// The menus, or the reason the argument is not a menu bar.
using MenusOrError = std::variant<std::vector<Menu>, std::string>;

/// Reads the argument of "app.setMenu": {"menus": [{"title", "items": [...]}]}. The first
/// problem is the whole answer. Never throws, for any JSON.
MenusOrError parseMenus(nlohmann::json const& argument);

}  // namespace kv::app
