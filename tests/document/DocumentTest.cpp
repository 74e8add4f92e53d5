/*
 * Drives a JSON document through commits, undo, redo, gestures and resets, and checks its content,
 * revision count, history and what subscribers were told. The fixture's make builds the document
 * with a hand-moved clock, a validator that refuses one member name, and a subscriber that copies
 * each change into heard. A test that uses the fixture's document calls make first, since the
 * pointer is null until then. Calling make again replaces the document but keeps heard and
 * validations, so a test that counts notifications across documents has to clear heard itself.
 */
#include "kv/base/Json.h"
#include "kv/document/Document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

using kv::json;
using kv::Operation;
using namespace std::chrono_literals;

namespace {

using Clock = kv::DocumentOptions::Clock;

/// A clock the test moves by hand, so that edits land exactly around the merge window.
struct ManualClock {
    // Shared, because the closure given to the document must see later calls of advance. A plain
    // time point captured by copy would stay at 1h for good.
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(1h);
    void advance(Clock::duration by) { *now += by; }
    std::function<Clock::time_point()> function() const {
        return [now = now] { return *now; };
    }
};

/// Every notification, as the subscriber saw it.
struct Heard {
    // Owned copies, because the tests read them long after the notification has returned.
    std::vector<Operation> operations;
    std::string label;
    kv::ChangeSource source;
    // Read from the document inside the callback, as are the two flags below, so these show what a
    // subscriber can observe at that moment rather than what the test sees later.
    std::uint64_t revision;
    bool canUndo, canRedo;
};

// Builds the one shape that can merge with its predecessor: a single set. The transaction is
// returned by value, so a test can still change it, for example clear undoable, before committing.
kv::Transaction setOf(std::string path, json value, std::string label = "Edit") {
    kv::Transaction transaction;
    transaction.label = std::move(label);
    transaction.set(std::move(path), std::move(value));
    return transaction;
}

// Owns the document and everything wired into it. The validator and the subscriber both capture
// this, and the subscriber also reads document, so neither may run once the fixture's members are
// gone.
class DocumentTest : public testing::Test {
protected:
    ManualClock clock;
    std::unique_ptr<kv::Document> document;
    std::vector<Heard> heard;
    kv::Document::Subscription subscription;
    // Counts runs of the default validator from make. A test that brings its own validator leaves
    // this at its old value.
    int validations = 0;

    // The clock in options is always overwritten, while a validator from the caller is kept. The
    // subscriber is attached after document is assigned because its callback dereferences that
    // pointer.
    void make(json initial, kv::DocumentOptions options = {}) {
        subscription.reset();  // a subscription must not outlive its document
        options.now = clock.function();
        if (!options.validator)
            options.validator = [this](json const& root) -> std::optional<kv::Error> {
                // Counted before the verdict, so refused states count as well.
                ++validations;
                if (root.is_object() && root.contains("forbidden"))
                    return kv::Error{"'forbidden' is not allowed"};
                return std::nullopt;
            };
        document = std::make_unique<kv::Document>(std::move(initial), std::move(options));
        subscription = document->subscribe([this](kv::Change const& change) {
            heard.push_back(Heard{{change.operations.begin(), change.operations.end()},
                                  std::string(change.label),
                                  change.source,
                                  document->revision(),
                                  document->canUndo(),
                                  document->canRedo()});
        });
    }

    // Returns void because ASSERT_FALSE needs a void function. A failure here ends only this
    // helper: the test is marked as failed but runs on after the call.
    void commit(std::string path, json value, std::string label = "Edit") {
        auto const error = document->commit(setOf(std::move(path), std::move(value), std::move(label)));
        ASSERT_FALSE(error) << error->message;
    }

    // Returns a copy, and a marker string for a path that leads nowhere, so a wrong path shows up
    // as a readable mismatch instead of a null dereference.
    json at(std::string_view path) const {
        json const* value = document->find(path);
        return value != nullptr ? *value : json("<nothing>");
    }

    // Counts by undoing until undo returns false, then redoes the same steps. The redo history
    // must be empty beforehand, or the second loop would run past the starting state and the
    // comparison would fail. Each undo and redo also notifies, so heard grows by two entries per
    // step.
    std::size_t undoSteps() {
        std::size_t steps = 0;
        // A copy, not a reference, since the loops below change the root.
        json const saved = document->root();
        while (document->undo()) ++steps;
        // Put everything back for the rest of the test.
        while (document->redo()) {
        }
        EXPECT_EQ(document->root(), saved);
        return steps;
    }

    // Runs before the fixture's members are destroyed, so the document still exists when the
    // subscription lets go of it.
    void TearDown() override { subscription.reset(); }
};

// Follows one transaction through commit, undo and redo. Each of the three raises the revision by
// one and sends one notification with its own source.
TEST_F(DocumentTest, CommitAppliesRecordsCountsAndNotifies) {
    make(json{{"a", 1}});
    kv::Transaction transaction;
    transaction.label = "Two";
    transaction.set("/a", 2).insert("/b", json::array());
    ASSERT_FALSE(document->commit(transaction));
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
    // would split the macro's arguments at the commas inside them.
    EXPECT_EQ(document->root(), (json{{"a", 2}, {"b", json::array()}}));
    EXPECT_EQ(document->revision(), 1u);
    EXPECT_EQ(document->undoLabel(), "Two");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].operations, transaction.operations);
    EXPECT_EQ(heard[0].label, "Two");
    EXPECT_EQ(heard[0].source, kv::ChangeSource::commit);
    EXPECT_EQ(heard[0].revision, 1u);  // subscribers see the state after the change
    EXPECT_TRUE(heard[0].canUndo);

    ASSERT_TRUE(document->undo());
    EXPECT_EQ(document->root(), (json{{"a", 1}}));
    EXPECT_EQ(document->redoLabel(), "Two");
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].source, kv::ChangeSource::undo);
    // The inverses arrive in reverse order: the insert of /b came last, so its removal comes
    // first, and then /a goes back to 1. Undoing in commit order could fail whenever a later
    // operation builds on an earlier one.
    EXPECT_EQ(heard[1].operations, (std::vector{Operation::remove("/b"), Operation::set("/a", 1)}));
    ASSERT_TRUE(document->redo());
    EXPECT_EQ(document->root(), (json{{"a", 2}, {"b", json::array()}}));
    EXPECT_EQ(heard.back().source, kv::ChangeSource::redo);
    EXPECT_EQ(heard.back().operations, transaction.operations);
    // Undo does not take the count back: commit gives 1, undo 2 and redo 3.
    EXPECT_EQ(document->revision(), 3u);
}

// Origin is separate from source. It defaults to edit, is passed along with the commit, and is not
// remembered by the step: the last commit came from midi, yet undoing it reports edit.
TEST_F(DocumentTest, SubscribersHearWhereACommitCameFrom) {
    make(json{{"a", 1}});
    std::vector<kv::ChangeOrigin> origins;
    auto const listening = document->subscribe([&](kv::Change const& change) { origins.push_back(change.origin); });
    ASSERT_FALSE(document->commit(setOf("/a", 2)));
    ASSERT_FALSE(document->commit(setOf("/a", 3), kv::ChangeOrigin::host));
    ASSERT_FALSE(document->commit(setOf("/a", 4), kv::ChangeOrigin::midi));
    ASSERT_TRUE(document->undo());  // undoing a write-back is an edit of its own
    EXPECT_EQ(origins, (std::vector{kv::ChangeOrigin::edit, kv::ChangeOrigin::host, kv::ChangeOrigin::midi,
                                    kv::ChangeOrigin::edit}));
}

// Covers both ways a commit can fail, an operation that cannot be applied and a validator that
// says no. The setup makes one commit and one undo, hence revision 2 and two notifications, and
// both numbers must stay put.
TEST_F(DocumentTest, RefusedCommitsChangeNothing) {
    make(json{{"a", 1}, {"list", json::array({1})}});
    commit("/a", 2);
    ASSERT_TRUE(document->undo());  // leaves a redo step that a refusal must not clear
    json const before = document->root();

    kv::Transaction refused;
    // The first two operations fit the document and the third does not, so the effect of the first
    // two must not remain.
    refused.set("/a", 5).insert("/list/-", 2).remove("/missing");
    kv::Transaction vetoed;
    // Here both operations apply, and the validator objects to the result. The message therefore
    // starts with the rollback prefix, unlike the one for a failed operation.
    vetoed.set("/a", 6).set("/forbidden", true);
    struct Case {
        kv::Transaction const& transaction;
        char const* error;
    };
    for (auto const& row : {Case{refused, "'/missing' does not exist"},
                            Case{vetoed, "the change was rolled back: 'forbidden' is not allowed"}}) {
        SCOPED_TRACE(row.error);
        auto const error = document->commit(row.transaction);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, row.error);
        // Comparing the text is stricter than comparing the values: json equality holds between 1
        // and 1.0, but their dumps differ.
        EXPECT_EQ(document->root().dump(), before.dump());
        EXPECT_EQ(document->revision(), 2u);
        EXPECT_EQ(heard.size(), 2u);
        EXPECT_TRUE(document->canRedo());
    }
}

// A transaction without operations still runs the validator once, raises the revision and
// notifies. It adds no undo step, since there is nothing to revert.
TEST_F(DocumentTest, EmptyCommitIsJudgedCountedAndNotified) {
    make(json{{"a", 1}});
    int const before = validations;
    ASSERT_FALSE(document->commit(kv::Transaction{}));
    EXPECT_EQ(validations, before + 1);
    EXPECT_EQ(document->revision(), 1u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].operations.empty());
    EXPECT_FALSE(document->canUndo());
}

// Two single sets of one path merge when the gap is below the window; equal is not below.
TEST_F(DocumentTest, MergeWindowBoundary) {
    struct Case {
        Clock::duration gap;
        std::size_t steps;
        std::int64_t windowMs = 750;
    };
    // As nanoseconds this would need a factor of 1,000,000, which 64 bits cannot hold. A gap of
    // 24h must still be below such a window, and with the negated value even a gap of 0 is not
    // below it.
    constexpr auto longest = std::numeric_limits<std::int64_t>::max();
    // The extreme windows catch a conversion to nanoseconds that overflows.
    for (auto const& row : {Case{500ms, 1}, Case{750ms - 1ns, 1}, Case{750ms, 2}, Case{2s, 2},
                            Case{24h, 1, longest}, Case{0ns, 2, -longest}}) {
        SCOPED_TRACE(testing::Message()
                     << std::chrono::nanoseconds(row.gap).count() << " ns, window " << row.windowMs << " ms");
        heard.clear();
        kv::DocumentOptions options;
        options.mergeWindowMs = row.windowMs;
        make(json{{"gain", 0}}, std::move(options));
        commit("/gain", 1, "First");
        clock.advance(row.gap);
        commit("/gain", 2, "Second");
        // The count leaves the history as it was, so the label and the undo below still look at
        // the newest step.
        EXPECT_EQ(undoSteps(), row.steps);
        // A merged step keeps the label of its first commit. Unmerged, the newest step is the
        // second commit with its own label.
        EXPECT_EQ(document->undoLabel(), row.steps == 1 ? "First" : "Second");
        if (row.steps == 1) {
            ASSERT_TRUE(document->undo());
            EXPECT_EQ(at("/gain"), 0);  // the value from before the first edit
        }
    }
}

// The gap is measured from the previous commit, not from the start of the run: the third commit
// comes 1400 ms after the first but 700 ms after the second, and still merges.
TEST_F(DocumentTest, MergedRunKeepsMergingWhileNoGapReachesTheWindow) {
    make(json{{"gain", 0}});
    for (int i = 1; i <= 10; ++i) {
        commit("/gain", i, "Turn " + std::to_string(i));
        clock.advance(700ms);  // the run spans 7 s, but no gap reaches 750 ms
    }
    EXPECT_EQ(undoSteps(), 1u);
    EXPECT_EQ(document->undoLabel(), "Turn 1");
    ASSERT_TRUE(document->undo());
    EXPECT_EQ(at("/gain"), 0);
}

// The clock stands still here, so the gap is always 0 and time alone would allow merging. What
// keeps the commits apart is their shape or path, and each of the ten ends up as its own step.
TEST_F(DocumentTest, OnlySingleSetsOfTheSamePathMerge) {
    make(json{{"a", 0}, {"b", 0}});
    commit("/a", 1);
    commit("/b", 1);  // another path in between
    commit("/a", 2);
    kv::Transaction two;
    two.set("/a", 3).set("/a", 4);  // two operations never merge
    ASSERT_FALSE(document->commit(two));
    // A single set again, on the path the previous transaction touched, but that one held two
    // operations and so cannot take it in.
    commit("/a", 5);
    kv::Transaction inserted;
    inserted.insert("/c", 1);  // an insert has no merge key
    ASSERT_FALSE(document->commit(inserted));
    kv::Transaction again;
    again.remove("/c");
    ASSERT_FALSE(document->commit(again));
    // A whole object or list set twice (a module preset applied, then another) is two
    // choices, not one value turned.
    commit("/a", json{{"gain", 1}});
    commit("/a", json{{"gain", 2}});
    // Replacing an object by a list on the same path counts as a separate choice too, which makes
    // the tenth step.
    commit("/a", json::array({1}));
    EXPECT_EQ(undoSteps(), 10u);
}

// Four commits stay out of the history for different reasons: two match a pattern, one is named by
// the predicate and one carries undoable = false. They still change the document, the revision and
// what subscribers hear.
TEST_F(DocumentTest, NotUndoableEditsAreAppliedButNotRecorded) {
    kv::DocumentOptions options;
    options.notUndoable = {"/ui", "/tracks/*/scene"};
    options.isNotUndoable = [](std::string_view path) { return path == "/press"; };
    make(json{{"ui", json::object()}, {"a", 0}, {"press", 0}, {"tracks", json::array({json::object()})}},
         std::move(options));
    commit("/a", 1);
    ASSERT_TRUE(document->undo());  // a redo step to keep

    kv::Transaction ui = setOf("/ui/panel", "mixer");
    kv::Transaction scene = setOf("/tracks/0/scene", 2);
    kv::Transaction press = setOf("/press", 1);
    kv::Transaction flagged = setOf("/a", 7);
    // The path /a can normally be undone, so this flag alone keeps the whole transaction out.
    flagged.undoable = false;
    for (auto const* transaction : {&ui, &scene, &press, &flagged}) {
        std::uint64_t const revision = document->revision();
        ASSERT_FALSE(document->commit(*transaction));
        EXPECT_EQ(document->revision(), revision + 1);
        EXPECT_EQ(heard.back().operations, transaction->operations);
        EXPECT_FALSE(document->canUndo());
        EXPECT_TRUE(document->canRedo());  // nothing was recorded, so redo survives
    }
    EXPECT_EQ(at("/ui/panel"), "mixer");
    // Redo applies the stored operation to the present content, so /a goes from 7 to 1 although it
    // was 0 when the step was undone.
    ASSERT_TRUE(document->redo());
    EXPECT_EQ(at("/a"), 1);

    // A mixed transaction records only its undoable part.
    kv::Transaction mixed;
    // The step holds the way back for /a alone. Undo takes /a from 2 to 1 and leaves the panel at
    // its new value.
    mixed.set("/a", 2).set("/ui/panel", "rig");
    ASSERT_FALSE(document->commit(mixed));
    ASSERT_TRUE(document->undo());
    EXPECT_EQ(at("/a"), 1);
    EXPECT_EQ(at("/ui/panel"), "rig");
}

// A move touches two places, and one undoable end is enough to record it. Leaving out a move from
// /ui to /kept would make a change outside /ui impossible to revert.
TEST_F(DocumentTest, MoveIsUndoableWhenEitherEndIs) {
    kv::DocumentOptions options;
    options.notUndoable = {"/ui"};
    make(json{{"ui", {{"x", 1}, {"y", 2}}}, {"a", 0}}, std::move(options));
    kv::Transaction out;
    out.move("/ui/x", "/kept");
    ASSERT_FALSE(document->commit(out));
    EXPECT_TRUE(document->canUndo());
    // Asks about an operation without applying it. The first has one end outside /ui and the
    // second has none.
    EXPECT_TRUE(document->isUndoable(Operation::move("/a", "/ui/z")));
    EXPECT_FALSE(document->isUndoable(Operation::move("/ui/x", "/ui/z")));
    ASSERT_TRUE(document->undo());
    EXPECT_EQ(at("/ui/x"), 1);
}

TEST_F(DocumentTest, PatternsMatchWildcardsAndEverythingBelow) {
    struct Case {
        char const* pattern;
        char const* path;
        bool kept;  // kept out of undo
    };
    Case const cases[] = {
        {"/tracks/*/ui", "/tracks/0/ui", true},
        {"/tracks/*/ui", "/tracks/12/ui/panel/open", true},
        {"/tracks/*/ui", "/tracks/0", false},      // shorter than the pattern
        {"/tracks/*/ui", "/tracks/0/uix", false},  // differs by extra characters
        {"/tracks/*/ui", "/tracks/0/rig/ui", false},
        {"/ui", "/ui", true},
        {"/ui", "/uiState", false},
        {"/a~1b", "/a~1b/c", true},  // compared as written, unescaped
        {"/", "/", true},
        {"/", "/x", false},
        {"", "/anything/at/all", true},  // no segments: matches every path
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(std::string(row.pattern) + " vs " + row.path);
        kv::DocumentOptions options;
        options.notUndoable = {row.pattern};
        // An empty object will do, because isUndoable judges the path in the operation and not
        // whether it exists. This local hides the fixture's document, which stays null in this
        // test.
        kv::Document document(json::object(), std::move(options));
        EXPECT_EQ(document.isUndoable(Operation::set(row.path, 1)), !row.kept);
    }
}

TEST_F(DocumentTest, HistoryKeepsTheNewestFiveHundredSteps) {
    make(json{{"n", 0}});
    for (int i = 1; i <= 501; ++i) {
        commit("/n", i);
        // One second is beyond the default merge window. Without it the commits would merge, and
        // the limit would not be reached.
        clock.advance(1s);
    }
    int undone = 0;
    while (document->undo()) ++undone;
    EXPECT_EQ(undone, 500);
    // With 501 steps and room for 500, the oldest is dropped. Its step led from 1 back to 0, so
    // undoing the rest stops at 1.
    EXPECT_EQ(at("/n"), 1);  // the first commit can no longer be undone
}

// Commits inside a gesture apply and notify one by one, but become a single undo step when it
// ends. Outside a gesture these three would be three steps, since the paths alternate.
TEST_F(DocumentTest, GestureCommitsAsOneStep) {
    make(json{{"a", 0}, {"b", 0}});
    document->beginGesture("Drag");
    commit("/a", 1);
    commit("/b", 1);
    commit("/a", 2);
    EXPECT_FALSE(document->canUndo());  // the open gesture is not counted
    document->endGesture();

    // Three commits and one closing notification. The last carries no operations because they were
    // already announced, but it has the gesture's label and raises the revision to 4.
    ASSERT_EQ(heard.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(heard[i].source, kv::ChangeSource::commit);
        EXPECT_EQ(heard[i].operations.size(), 1u);
    }
    EXPECT_TRUE(heard[3].operations.empty());
    EXPECT_EQ(heard[3].label, "Drag");
    EXPECT_EQ(heard[3].revision, 4u);
    EXPECT_EQ(document->undoLabel(), "Drag");

    ASSERT_TRUE(document->undo());
    EXPECT_EQ(document->root(), (json{{"a", 0}, {"b", 0}}));
    EXPECT_FALSE(document->canUndo());
    ASSERT_TRUE(document->redo());
    EXPECT_EQ(document->root(), (json{{"a", 2}, {"b", 1}}));
}

// Two single sets of one path with no gap would merge if both were plain commits. The gesture's
// step stays closed, so the later commit starts a new one.
TEST_F(DocumentTest, ClosedGestureNeverMerges) {
    make(json{{"a", 0}});
    document->beginGesture("Drag");
    commit("/a", 1);
    document->endGesture();
    commit("/a", 2);  // same path, no time passed
    EXPECT_EQ(undoSteps(), 2u);
}

// Gestures do not nest: beginning the second one ends the first as a finished step, visible at
// once through undoLabel.
TEST_F(DocumentTest, BeginOrUndoClosesAnOpenGesture) {
    make(json{{"a", 0}, {"b", 0}});
    document->beginGesture("First");
    commit("/a", 1);
    document->beginGesture("Second");
    EXPECT_EQ(document->undoLabel(), "First");
    commit("/b", 1);
    ASSERT_TRUE(document->undo());  // closes "Second", then reverts it
    EXPECT_EQ(document->root(), (json{{"a", 1}, {"b", 0}}));
    EXPECT_EQ(document->redoLabel(), "Second");
    EXPECT_EQ(document->undoLabel(), "First");
}

TEST_F(DocumentTest, CancelledGestureRestoresAndLeavesNoStep) {
    make(json{{"a", 0}, {"b", 0}});
    // Leaves a redo step behind, so that the last check shows that commits clear redo even when
    // their gesture is cancelled afterwards.
    commit("/b", 5);
    ASSERT_TRUE(document->undo());
    ASSERT_TRUE(document->canRedo());
    heard.clear();
    document->beginGesture("Drag");
    commit("/a", 1);
    kv::Transaction second;
    second.set("/a", 2).insert("/c", 3);
    ASSERT_FALSE(document->commit(second));
    std::uint64_t const revision = document->revision();
    document->cancelGesture();

    EXPECT_EQ(document->root(), (json{{"a", 0}, {"b", 0}}));
    // The whole rollback counts as one change, however many operations it reverts.
    EXPECT_EQ(document->revision(), revision + 1);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].label, "Drag");
    EXPECT_EQ(heard[2].source, kv::ChangeSource::commit);
    // The inverses of both commits, newest first: /c goes away, /a returns from 2 to 1 and then to
    // 0. They arrive as one notification with source commit, not undo.
    EXPECT_EQ(heard[2].operations,
              (std::vector{Operation::remove("/c"), Operation::set("/a", 1), Operation::set("/a", 0)}));
    EXPECT_FALSE(document->canUndo());
    EXPECT_FALSE(document->canRedo());  // the gesture's commits cleared it
}

// Unlike an empty commit, a gesture without commits leaves no trace: no revision, no notification
// and no step, whether it is ended or cancelled.
TEST_F(DocumentTest, EmptyGestureChangesNothing) {
    make(json{{"a", 0}});
    for (bool cancel : {false, true}) {
        document->beginGesture("Nothing");
        if (cancel)
            document->cancelGesture();
        else
            document->endGesture();
        EXPECT_EQ(document->revision(), 0u);
        EXPECT_TRUE(heard.empty());
        EXPECT_FALSE(document->canUndo());
    }
    document->endGesture();  // none open: nothing happens
    document->cancelGesture();
    EXPECT_TRUE(heard.empty());
}

TEST_F(DocumentTest, ValidatorAlsoJudgesCancelAndUndo) {
    // Builds new options on each call because make takes them over. The verdict also falls on a
    // document without v, since value then returns the default 0.
    auto const withoutZero = [] {
        kv::DocumentOptions options;
        options.validator = [](json const& root) -> std::optional<kv::Error> {
            if (root.value("v", 0) == 0) return kv::Error{"'v' must not be 0"};
            return std::nullopt;
        };
        return options;
    };
    // A refused cancel: the gesture is gone, its changes stay, nothing is recorded or told.
    make(json{{"v", 0}}, withoutZero());  // the initial document is not judged
    document->beginGesture("Drag");
    commit("/v", 1);
    std::uint64_t const revision = document->revision();
    // Cancelling would take /v back to 0, which the validator refuses, so the document stays at 1.
    document->cancelGesture();
    EXPECT_EQ(at("/v"), 1);
    EXPECT_EQ(document->revision(), revision);
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_FALSE(document->canUndo());

    // A refused undo: a state the validator refuses cannot be reached through it either.
    make(json{{"v", 0}}, withoutZero());
    commit("/v", 1);
    // The commit to 1 was accepted, but its inverse leads back to 0. The refused undo also
    // discards the step, so canUndo turns false.
    EXPECT_FALSE(document->undo());
    EXPECT_EQ(at("/v"), 1);
    EXPECT_FALSE(document->canUndo());
}

TEST_F(DocumentTest, RefusedUndoDropsTheUndoHistoryOnly) {
    kv::DocumentOptions options;
    // Matches the exact path /a and nothing below it. A notUndoable pattern of /a would cover /a/b
    // as well, and the edit of /a/b would then leave no step to test.
    options.isNotUndoable = [](std::string_view path) { return path == "/a"; };
    make(json{{"a", {{"b", 1}}}, {"c", 0}}, std::move(options));
    commit("/a/b", 2);
    commit("/c", 1);
    ASSERT_TRUE(document->undo());  // redo now holds the /c step
    kv::Transaction removal;
    removal.remove("/a");  // not undoable: the step for /a/b no longer fits
    ASSERT_FALSE(document->commit(removal));
    ASSERT_TRUE(document->canUndo());
    std::uint64_t const revision = document->revision();
    std::size_t const notified = heard.size();

    // The remaining step wants to set /a/b back to 1, but /a is gone and the operation cannot be
    // applied. The undo history is dropped, while the redo step for /c is independent of it and
    // stays.
    EXPECT_FALSE(document->undo());
    EXPECT_FALSE(document->canUndo());
    EXPECT_TRUE(document->canRedo());
    EXPECT_EQ(document->revision(), revision);
    EXPECT_EQ(heard.size(), notified);
    EXPECT_EQ(document->root(), (json{{"c", 0}}));
}

// The mirror image: the undone step for /a/b waits in redo when /a is removed. Redo fails and is
// emptied, and the earlier step for /c can still be undone.
TEST_F(DocumentTest, RefusedRedoDropsTheRedoHistoryOnly) {
    kv::DocumentOptions options;
    options.isNotUndoable = [](std::string_view path) { return path == "/a"; };
    make(json{{"a", {{"b", 1}}}, {"c", 0}}, std::move(options));
    commit("/c", 1);
    commit("/a/b", 2);
    ASSERT_TRUE(document->undo());
    kv::Transaction removal;
    removal.remove("/a");
    ASSERT_FALSE(document->commit(removal));
    EXPECT_FALSE(document->redo());
    EXPECT_FALSE(document->canRedo());
    EXPECT_TRUE(document->canUndo());
}

TEST_F(DocumentTest, NewUndoableCommitClearsRedo) {
    kv::DocumentOptions options;
    options.notUndoable = {"/ui"};
    make(json{{"a", 0}, {"ui", 0}}, std::move(options));
    commit("/a", 1);
    ASSERT_TRUE(document->undo());
    commit("/ui", 1);  // not undoable: redo survives
    ASSERT_TRUE(document->redo());
    ASSERT_TRUE(document->undo());
    commit("/a", 2);
    // With the history cleared, redo returns false and leaves the document alone, so /a keeps the
    // new value.
    EXPECT_FALSE(document->redo());
    EXPECT_EQ(at("/a"), 2);
}

TEST_F(DocumentTest, ResetReplacesEverythingAndNotifiesOnce) {
    make(json{{"a", 0}});
    commit("/a", 1);
    commit("/b", 1);
    ASSERT_TRUE(document->undo());
    document->beginGesture("Open");
    commit("/a", 3);
    heard.clear();

    auto const refused = document->reset(json{{"forbidden", 1}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "the document was not loaded: 'forbidden' is not allowed");
    // Two commits, an undo and the commit inside the gesture make 4. The refused reset adds
    // nothing.
    EXPECT_EQ(document->revision(), 4u);
    EXPECT_TRUE(heard.empty());

    json const loaded{{"fresh", true}};
    ASSERT_FALSE(document->reset(loaded));
    EXPECT_EQ(document->root(), loaded);
    EXPECT_EQ(document->revision(), 5u);
    EXPECT_FALSE(document->canUndo());
    EXPECT_FALSE(document->canRedo());
    ASSERT_EQ(heard.size(), 1u);
    // A load is reported as one set of the root, whose path is the empty string, so the subscriber
    // gets the entire new content in a single operation.
    EXPECT_EQ(heard[0].operations, std::vector{Operation::set("", loaded)});
    EXPECT_EQ(heard[0].label, "Load");
    EXPECT_EQ(heard[0].source, kv::ChangeSource::load);
    document->endGesture();  // the gesture was dropped with the history
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_FALSE(document->canUndo());
}

// The list of subscribers changes while it is being walked. A subscriber removed before its turn
// is skipped, one that removes itself finishes its call, and one added on the way is first called
// for the next change.
TEST_F(DocumentTest, SubscribersMayUnsubscribeDuringANotification) {
    make(json{{"a", 0}});
    std::vector<std::string> calls;
    // Declared ahead of the callbacks, which capture them by reference and fill or reset them
    // while a notification runs.
    kv::Document::Subscription second, third, added;
    auto first = document->subscribe([&](kv::Change const&) {
        calls.push_back("first");
        third.reset();  // a later subscriber: skipped in this pass
        added = document->subscribe([&](kv::Change const&) { calls.push_back("added"); });
    });
    second = document->subscribe([&](kv::Change const&) {
        calls.push_back("second");
        second.reset();  // itself, while running
    });
    third = document->subscribe([&](kv::Change const&) { calls.push_back("third"); });
    commit("/a", 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    calls.clear();
    // Without this the next commit would run the first callback again, which subscribes once more
    // and replaces added.
    first.reset();
    commit("/a", 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"added"}));

    // A moved subscription still unsubscribes exactly once.
    kv::Document::Subscription moved = std::move(added);
    // The moved-from handle no longer owns the subscription, so resetting it must not silence the
    // callback, as the next commit shows.
    added.reset();
    calls.clear();
    commit("/a", 3);
    EXPECT_EQ(calls, (std::vector<std::string>{"added"}));
    moved.reset();
    commit("/a", 4);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(DocumentTest, LabelsAndLookupsOfAFreshDocument) {
    make(json{{"list", json::array({1, 2})}});
    EXPECT_EQ(document->undoLabel(), "");
    EXPECT_EQ(document->redoLabel(), "");
    // Compares addresses: the empty path yields the root itself, not a copy.
    EXPECT_EQ(document->find(""), &document->root());
    EXPECT_EQ(document->find("list"), nullptr);
    // The dash names the place after the last element, which an insert can use but a lookup cannot
    // find. Index 2 fails for the same reason in a list of two.
    EXPECT_EQ(document->find("/list/-"), nullptr);
    EXPECT_EQ(document->find("/list/2"), nullptr);
    ASSERT_NE(document->find("/list/1"), nullptr);
    EXPECT_EQ(*document->find("/list/1"), 2);
    EXPECT_EQ(document->revision(), 0u);
    EXPECT_TRUE(heard.empty());
}

}  // namespace
