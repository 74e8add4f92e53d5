#include "kv/platform/FileDialog.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace kv::platform {

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KV_THREAD_SANITIZER 1
#endif

#ifdef KV_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void threadSanitizerRelease(void* address) { __tsan_release(address); }
void threadSanitizerAcquire(void* address) { __tsan_acquire(address); }
#else
void threadSanitizerRelease(void*) {}
void threadSanitizerAcquire(void*) {}
#endif

}  // namespace
namespace {

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string upperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

/// One shown panel: what its completion needs. Owned by the panel's signal connection,
/// so it ends with the panel; if the panel ends without an answer, the end counts as a
/// cancel, which keeps the completion's one call.
struct Panel {
    FileDialog dialog;
    PostFunction post;
    DialogCompletion completion;
    bool answered = false;

    void answer(std::optional<std::filesystem::path> path) {
        if (answered) return;
        answered = true;
        // The completion never runs inside the panel's handler: it may show another panel
        // or free what the handler still uses.
        post([completion = std::move(completion), path = std::move(path)]() { completion(path); });
    }
    ~Panel() { answer(std::nullopt); }
};

void deletePanel(gpointer data, GClosure*) {
    delete static_cast<Panel*>(data);
}

void onResponse(GtkNativeDialog* native, gint response, gpointer data) {
    auto& panel = *static_cast<Panel*>(data);
    std::optional<std::filesystem::path> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
            chosen = std::filesystem::path(name);
            g_free(name);
            if (panel.dialog.kind == FileDialog::Kind::save)
                chosen = withExtension(*chosen, panel.dialog.extensions);
        }
    }
    panel.answer(std::move(chosen));
    // The signal emission holds its own reference, so the panel (and with it `data`) is
    // freed only after this handler returns.
    g_object_unref(native);
}

GtkFileFilter* filterFor(std::vector<std::string> const& extensions) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name;
    for (std::string const& extension : extensions) {
        // GTK 3 matches patterns by letter case; the usual spellings are all lower or
        // all upper case.
        for (std::string const& spelling : {lowerCase(extension), upperCase(extension)}) {
            std::string const pattern = "*." + spelling;
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        if (!name.empty()) name += ' ';
        name += "*." + lowerCase(extension);
    }
    gtk_file_filter_set_name(filter, name.c_str());
    return filter;
}

}  // namespace

std::filesystem::path withExtension(std::filesystem::path const& path,
                                    std::vector<std::string> const& extensions) {
    if (extensions.empty()) return path;
    std::string const current = lowerCase(path.extension().string());
    for (std::string const& extension : extensions)
        if (current == "." + lowerCase(extension)) return path;
    std::filesystem::path result = path;
    result += "." + extensions.front();
    return result;
}

void showFileDialog(FileDialog const& dialog, PostFunction post, DialogCompletion completion) {
    auto panel = std::make_unique<Panel>();
    panel->dialog = dialog;
    panel->post = std::move(post);
    panel->completion = std::move(completion);
    // Without a display there is no panel: that answers as a cancel (from ~Panel).
    if (!gtk_init_check(nullptr, nullptr)) return;

    bool const saving = dialog.kind == FileDialog::Kind::save;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        dialog.title.c_str(), nullptr, saving ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        saving ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    if (saving) {
        gtk_file_chooser_set_create_folders(chooser, TRUE);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    } else {
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
    }
    if (!dialog.folder.empty()) gtk_file_chooser_set_current_folder(chooser, dialog.folder.c_str());
    if (saving && !dialog.fileName.empty())
        gtk_file_chooser_set_current_name(chooser, dialog.fileName.c_str());
    if (!dialog.extensions.empty()) {
        GtkFileFilter* filter = filterFor(dialog.extensions);
        gtk_file_chooser_add_filter(chooser, filter);
        gtk_file_chooser_set_filter(chooser, filter);
    }

    g_signal_connect_data(native, "response", G_CALLBACK(onResponse), panel.release(), &deletePanel,
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void postToMain(std::function<void()> task) {
    auto* held = new std::function<void()>(std::move(task));
    // GLib orders the post before the run with futexes of its own, which ThreadSanitizer
    // cannot see: say so, or every hand-over from a worker would read as a race.
    threadSanitizerRelease(held);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            threadSanitizerAcquire(data);
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kv::platform
