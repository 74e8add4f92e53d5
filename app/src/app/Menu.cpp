/*
 * Turns the JSON argument of 'app.setMenu' into a list of menus, or into a text saying what is
 * wrong with it. Parsing stops at the first fault and returns only the error, so a caller never
 * gets half a menu bar. The two helpers read optional members: an absent key keeps the value the
 * struct started with, and a present one must have the right type.
 */
#include "kv/app/Menu.h"

#include "kv/base/Json.h"

namespace kv::app {

namespace {

/// A text member, left as it is when absent; a value of another type gets an error naming the key.
bool readMenuText(json const& object, char const* key, std::string& into, std::string& error) {
    auto const found = object.find(key);
    if (found == object.end()) return true;
    if (!found->is_string()) {
        error = std::string("a menu's '") + key + "' is a text";
        return false;
    }
    into = found->get<std::string>();
    return true;
}

// Follows `readMenuText`: false means `error` was filled. Numbers are refused, so 1 does not pass
// for true.
bool readMenuFlag(json const& object, char const* key, bool& into, std::string& error) {
    auto const found = object.find(key);
    if (found == object.end()) return true;
    if (!found->is_boolean()) {
        error = std::string("a menu item's '") + key + "' is true or false";
        return false;
    }
    into = found->get<bool>();
    return true;
}

}  // namespace

MenusOrError parseMenus(json const& argument) {
    if (!argument.is_object()) return std::string("'app.setMenu' needs a list of 'menus'");
    auto const menus = argument.find("menus");
    // An empty array passes and gives an empty list, which is a success and not an error.
    if (menus == argument.end() || !menus->is_array())
        return std::string("'app.setMenu' needs a list of 'menus'");
    std::vector<Menu> result;
    std::string error;
    for (json const& element : *menus) {
        if (!element.is_object()) return std::string("each menu needs a 'title' and 'items'");
        auto const items = element.find("items");
        if (items == element.end() || !items->is_array())
            return std::string("each menu needs a 'title' and 'items'");
        Menu menu;
        if (!readMenuText(element, "title", menu.title, error)) return error;
        for (json const& entry : *items) {
            if (!entry.is_object()) return std::string("each menu item is an object");
            MenuItem item;
            // The chain stops at the first member that fails, so `error` names that one and later
            // members are not read.
            if (!readMenuText(entry, "command", item.command, error) ||
                !readMenuText(entry, "label", item.label, error) ||
                !readMenuText(entry, "shortcut", item.shortcut, error) ||
                !readMenuFlag(entry, "enabled", item.enabled, error) ||
                !readMenuFlag(entry, "checked", item.checked, error) ||
                !readMenuFlag(entry, "separatorBefore", item.separatorBefore, error))
                return error;
            menu.items.push_back(std::move(item));
        }
        result.push_back(std::move(menu));
    }
    return result;
}

}  // namespace kv::app
