// The page server's stand-in file panels: where a save lands, what it refuses, and that
// the answer comes through the main queue, never inside the call.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "FilePanels.h"
#include "MainQueue.h"
#include "TempFolder.h"

namespace {

namespace fs = std::filesystem;
using kv::pageserver::FilePanels;
using kv::platform::FileDialog;

// One proposed file name, the extensions the dialog allows, and the resulting name inside the save
// folder.
struct SaveCase {
    std::string proposed;
    std::vector<std::string> extensions;
    std::optional<std::string> landsAs;  ///< none: refused
};

class SavePlace : public testing::TestWithParam<SaveCase> {};

// The ".." and folder rows catch a panel that lets a proposal write outside its folder.
TEST_P(SavePlace, TakesThePlainProposalInItsFolder) {
    kv::test::TempFolder temp;
    fs::path const folder = temp.path() / "Saved";
    FilePanels const panels(folder);
    SaveCase const& c = GetParam();
    std::optional<fs::path> const place = panels.savePlace(c.proposed, c.extensions);
    // Refused names end here. The message may read *place because it is built only when the check
    // fails, and then there is a value.
    if (!c.landsAs) {
        EXPECT_FALSE(place) << *place;
        return;
    }
    ASSERT_TRUE(place);
    EXPECT_EQ(*place, folder / *c.landsAs);
    // The test never creates "Saved", so savePlace() must have made it.
    EXPECT_TRUE(fs::is_directory(folder));
}

// A missing extension is added from the list, an existing one is matched without regard to case
// ("take.WAV" stays as it is), and an empty name becomes "Untitled". Anything with a folder part
// is refused, not cut down to its last part.
INSTANTIATE_TEST_SUITE_P(
    Proposals, SavePlace,
    testing::Values(SaveCase{"Loop.wav", {"wav"}, "Loop.wav"}, SaveCase{"Practice log", {"csv"}, "Practice log.csv"},
                    SaveCase{"", {"wav"}, "Untitled.wav"}, SaveCase{"take.WAV", {"wav"}, "take.WAV"},
                    SaveCase{"../Loop.wav", {"wav"}, std::nullopt}, SaveCase{"a/Loop.wav", {"wav"}, std::nullopt},
                    SaveCase{"/tmp/Loop.wav", {"wav"}, std::nullopt}, SaveCase{"..", {}, std::nullopt}));

TEST(FilePanels, AnswerThroughTheQueueWithASavePlaceOrACancel) {
    kv::test::TempFolder temp;
    FilePanels const panels(temp.path() / "Saved");
    kv::pageserver::MainQueue queue;
    std::vector<std::optional<fs::path>> answers;
    auto const keep = [&answers](std::optional<fs::path> chosen) { answers.push_back(std::move(chosen)); };

    FileDialog save;
    save.kind = FileDialog::Kind::save;
    save.fileName = "Loop";
    save.extensions = {"wav"};
    panels.show(save, queue.poster(), keep);
    FileDialog open;
    open.kind = FileDialog::Kind::open;
    open.fileName = "ignored.wav";
    panels.show(open, queue.poster(), keep);
    // Both panels have been shown, yet nothing may have been answered before the queue runs.
    EXPECT_TRUE(answers.empty());

    queue.runPending();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], temp.path() / "Saved" / "Loop.wav");
    // The open panel always cancels here; its file name has no effect.
    EXPECT_EQ(answers[1], std::nullopt);
}

// A pass runs only the tasks that were waiting when it began. If it went on until the queue was
// empty, the first check would already see 1 and 2, and a task that keeps posting itself would
// never let the pass end.
TEST(MainQueue, RunsWhatATaskPostsAtTheNextPass) {
    kv::pageserver::MainQueue queue;
    auto const post = queue.poster();
    std::vector<int> ran;
    post([&] {
        ran.push_back(1);
        post([&] { ran.push_back(2); });
    });
    queue.runPending();
    EXPECT_EQ(ran, std::vector<int>{1});
    queue.runPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
