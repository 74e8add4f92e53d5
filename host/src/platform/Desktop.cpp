#include "kv/platform/Desktop.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <string>

namespace kv::platform {
namespace {

/// Frees a GLib error or object at the end of a scope.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
};

std::string uriOf(std::filesystem::path const& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string text = uri != nullptr ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return text;
}

/// The freedesktop file manager interface: the file manager opens the item's folder with
/// the item selected.
bool showItem(std::string const& uri) {
    ErrorHolder failure;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure.error);
    if (bus == nullptr) return false;
    char const* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &failure.error);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

bool launchDefault(std::string const& uri) {
    ErrorHolder failure;
    return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure.error) != FALSE;
}

}  // namespace

bool moveToTrash(std::filesystem::path const& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    ErrorHolder failure;
    bool const moved = g_file_trash(file, nullptr, &failure.error) != FALSE;
    g_object_unref(file);
    return moved;
}

bool reveal(std::filesystem::path const& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    if (showItem(uriOf(path))) return true;
    // Without a file manager that takes the call, its folder is the next best thing.
    std::filesystem::path const folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    return launchDefault(uriOf(folder));
}

bool openUrl(std::string_view address) {
    if (!address.starts_with("https://")) return false;
    return launchDefault(std::string(address));
}

}  // namespace kv::platform
