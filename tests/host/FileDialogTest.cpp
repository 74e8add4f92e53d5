/*
 * Checks the file panel in two ways: withExtension as a plain function, and showFileDialog with a
 * real GTK panel on a private X server that the suite starts once. A panel test follows one path:
 * show opens the panel, runUntil turns the main loop until shownPanel finds it,
 * gtk_dialog_response answers it, and the loop turns again until the completion has filled answer.
 * The tests turn the main loop themselves, so each wait must go through runUntil or settle.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>

#include "PrivateXvfb.h"
#include "TempFolder.h"
#include "kv/platform/FileDialog.h"

namespace {

namespace fs = std::filesystem;
using kv::platform::FileDialog;

TEST(WithExtension, AppendsTheFirstExtensionUnlessOneIsThere) {
    struct Case {
        char const* path;
        std::vector<std::string> extensions;
        char const* result;
    };
    // Letter case is ignored when looking for an extension, and any listed one will do:
    // "song.flac" passes with "FLAC" in second place. A foreign extension is kept and added to, as
    // in "take.mp3.wav", and the dot in "dir.v2/" does not count as one. What is appended keeps
    // the list's spelling, so "mix" becomes "mix.WAV", and an empty list changes nothing.
    Case const cases[] = {
        {"Take 3", {"wav"}, "Take 3.wav"},           {"Take 3.WAV", {"wav"}, "Take 3.WAV"},
        {"notes.txt", {"csv"}, "notes.txt.csv"},     {"take.mp3", {"wav"}, "take.mp3.wav"},
        {"song.flac", {"wav", "FLAC"}, "song.flac"}, {"mix", {"WAV", "flac"}, "mix.WAV"},
        {"dir.v2/mix", {"wav"}, "dir.v2/mix.wav"},   {"anything", {}, "anything"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kv::platform::withExtension(c.path, c.extensions), c.result);
    }
}

/// What a panel's completion saw.
struct Answer {
    // A count and not a flag, so that a second completion can be noticed.
    int calls = 0;
    bool inPostedTask = false;
    // Empty before an answer as well as after a cancel, so it means something only once calls is
    // above 0.
    std::optional<fs::path> path;
};

/// The panel tests: GTK on a private Xvfb, panels answered by the test as a user would.
class FilePanel : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server = std::make_unique<kv::test::PrivateXvfb>();
        if (server->display().empty()) return;
        // GTK opens the display this variable names, so it must be set before the init call.
        setenv("DISPLAY", server->display().c_str(), 1);
        // Unlike gtk_init, this reports a display that cannot be opened instead of ending the
        // program, so SetUp can turn it into a failed test.
        displayReady = gtk_init_check(nullptr, nullptr) != FALSE;
    }
    static void TearDownTestSuite() {
        server.reset();
        // The variable would otherwise go on naming the display of a server that has just been let
        // go.
        unsetenv("DISPLAY");
    }
    void SetUp() override {
        // Without an X server the tests are skipped, but a server that GTK cannot use is a
        // failure.
        if (server->display().empty()) GTEST_SKIP() << "no X server for the panel tests: " << server->why();
        ASSERT_TRUE(displayReady) << "GTK could not open " << server->display();
    }

    /// Shows the panel with a post function that marks the tasks it runs.
    void show(FileDialog const& dialog) {
        kv::platform::showFileDialog(
            dialog,
            [this](std::function<void()> task) {
                // Counted when the task is handed over, while inTask is true only as long as the
                // task runs. The completion copies inTask, which shows whether it was called from
                // inside a posted task.
                ++posts;
                kv::platform::postToMain([this, task = std::move(task)]() {
                    inTask = true;
                    task();
                    inTask = false;
                });
            },
            [this](std::optional<fs::path> path) {
                ++answer.calls;
                answer.inPostedTask = inTask;
                answer.path = std::move(path);
            });
    }

    /// Runs the main loop until `done` holds; a repeating wake-up keeps each pass short,
    /// and a generous cap ends a test whose panel never answers.
    template <typename Done>
    bool runUntil(Done done) {
        // A blocking pass returns only when something happens, so this timer ends each within
        // about 20 ms. The 1000 passes below thus wait some 20 seconds at most when nothing else
        // goes on.
        guint const wake = g_timeout_add(
            20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        for (int pass = 0; pass < 1000 && !done(); ++pass) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(wake);
        // Asked once more, so a condition that came true in the very last pass still counts.
        return done();
    }

    /// Runs what is pending now, so a second completion would show.
    void settle() {
        // A pass that may not block returns FALSE when nothing was ready, which ends the loop; the
        // cap of 100 stops it if some source is always ready.
        for (int pass = 0; pass < 100 && g_main_context_iteration(nullptr, FALSE); ++pass) {
        }
    }

    static GtkFileChooserDialog* shownPanel() {
        GtkFileChooserDialog* found = nullptr;
        GList* windows = gtk_window_list_toplevels();
        // Toplevels that are not shown are in the list too, hence the visibility test.
        for (GList* item = windows; item != nullptr; item = item->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                found = GTK_FILE_CHOOSER_DIALOG(item->data);
        // The caller owns the list but not the windows in it, so only the list is freed and the
        // found panel stays valid.
        g_list_free(windows);
        return found;
    }

    /// The file the panel would give now, if any.
    static std::optional<fs::path> chosenIn(GtkFileChooserDialog* panel) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(panel));
        if (name == nullptr) return std::nullopt;
        // Copied before the name is freed, since GTK hands over a string that the caller must
        // release.
        fs::path const path = name;
        g_free(name);
        return path;
    }

    static bool filterTakes(GtkFileFilter* filter, char const* name) {
        GtkFileFilterInfo info{};
        // Tells the filter which fields are filled in, so it has to decide by the display name
        // alone.
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        return gtk_file_filter_filter(filter, &info) != FALSE;
    }

    // Static because the suite's set-up and tear-down are static; the members below them are made
    // afresh for each test.
    static inline std::unique_ptr<kv::test::PrivateXvfb> server;
    static inline bool displayReady = false;
    kv::test::TempFolder temp;
    Answer answer;
    int posts = 0;
    bool inTask = false;
};

TEST_F(FilePanel, SavedNameGetsItsExtension) {
    FileDialog dialog;
    dialog.kind = FileDialog::Kind::save;
    dialog.title = "Save the take";
    dialog.folder = temp.path();
    dialog.fileName = "mix";
    dialog.extensions = {"wav"};
    show(dialog);
    GtkFileChooserDialog* panel = nullptr;
    ASSERT_TRUE(runUntil([&] { return (panel = shownPanel()) != nullptr; }));

    // The filter takes both letter cases, and nothing else.
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(panel));
    ASSERT_NE(filter, nullptr);
    EXPECT_TRUE(filterTakes(filter, "take.wav"));
    EXPECT_TRUE(filterTakes(filter, "TAKE.WAV"));
    EXPECT_FALSE(filterTakes(filter, "take.mp3"));

    // The panel loads its folder in the background, as a user would wait for it.
    ASSERT_TRUE(runUntil([&] { return chosenIn(panel).has_value(); }));
    // The panel still shows the bare name here, so the extension in the final answer was added
    // after the user's choice.
    EXPECT_EQ(chosenIn(panel), temp / "mix");
    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(runUntil([&] { return answer.calls > 0; }));
    settle();
    EXPECT_EQ(answer.calls, 1);
    // One post and one call: the answer is handed over once, and through the post function.
    EXPECT_EQ(posts, 1);
    EXPECT_TRUE(answer.inPostedTask);
    EXPECT_EQ(answer.path, temp / "mix.wav");
}

TEST_F(FilePanel, CancelGivesNothingOnce) {
    FileDialog dialog;
    dialog.kind = FileDialog::Kind::open;
    dialog.title = "Open a backing track";
    dialog.extensions = {"wav", "flac", "mp3"};
    show(dialog);
    GtkFileChooserDialog* panel = nullptr;
    ASSERT_TRUE(runUntil([&] { return (panel = shownPanel()) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel)), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(panel)));
    // The completion waits for the panel's answer.
    settle();
    // Without this check a completion called with no path as soon as the panel opens would look
    // like a cancel.
    EXPECT_EQ(answer.calls, 0);

    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(runUntil([&] { return answer.calls > 0; }));
    settle();
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.inPostedTask);
    EXPECT_EQ(answer.path, std::nullopt);
}

TEST_F(FilePanel, OpenedFileComesBackAsIs) {
    kv::test::writeFile(temp / "riff.WAV", std::string_view("RIFF"));
    FileDialog dialog;
    dialog.kind = FileDialog::Kind::open;
    dialog.folder = temp.path();
    dialog.extensions = {"wav"};
    show(dialog);
    GtkFileChooserDialog* panel = nullptr;
    ASSERT_TRUE(runUntil([&] { return (panel = shownPanel()) != nullptr; }));
    // The filter shows the upper-case spelling, and the choice comes back as it is.
    ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(panel), (temp / "riff.WAV").c_str()));
    ASSERT_TRUE(runUntil([&] { return chosenIn(panel).has_value(); }));
    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(runUntil([&] { return answer.calls > 0; }));
    settle();
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.path, temp / "riff.WAV");
}

}  // namespace
