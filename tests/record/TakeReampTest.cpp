/*
 * Drives re-amping from start to finish: a take's DI goes through the session's rig and comes back
 * as a new take, or the request is refused with a text. render only starts the work, waitForRender
 * blocks until it has ended, and update then publishes the outcome in state(), so the tests keep
 * to that order. Results are read back from the takes folder on disk and not only from the
 * recorder.
 */
#include <gtest/gtest.h>

#include "TakeUseRig.h"

namespace {

using kv::json;
using kv::record::Take;
using kv::record::TakeKind;
using kv::recordtest::TakeUseRig;

/// The take that is not `source`.
Take madeFrom(TakeUseRig const& use, std::string const& source) {
    for (Take const& take : use.takes().list())
        if (take.id != source) return take;
    // A non-fatal failure, since ASSERT macros cannot be used in a function that returns a value.
    // The caller goes on with a default take.
    ADD_FAILURE() << "no new take";
    return {};
}

TEST(TakeReamp, RendersTheDiThroughTheRigWithoutTheMetronome) {
    TakeUseRig use;
    json session = use.rig.engine->session().root();
    // Turned on so that a click leaking into the render would show up in the sample comparison
    // below.
    session["transport"]["metronome"]["on"] = true;
    ASSERT_FALSE(use.rig.engine->load(session));
    std::string const solo = use.makeTake("Solo", 8000.0, 3000);
    std::string error;
    ASSERT_TRUE(use.recorder->render(solo, error)) << error;
    EXPECT_EQ(use.recorder->state()["rendering"], solo);
    use.recorder->waitForRender();
    // The work is done but update has not run yet, so the recorder still counts as busy.
    EXPECT_FALSE(use.recorder->render(solo, error));
    EXPECT_EQ(error, "a take is already being re-amped");
    use.recorder->update();
    EXPECT_TRUE(use.recorder->state()["rendering"].is_null());
    EXPECT_TRUE(use.recorder->state()["error"].is_null());

    Take const made = madeFrom(use, solo);
    EXPECT_EQ(made.name, "Solo re-amped");
    EXPECT_EQ(made.kind, TakeKind::reamped);
    EXPECT_EQ(made.from, solo);
    EXPECT_EQ(made.sampleRate, 8000.0);
    EXPECT_EQ(made.frames, 3000u);
    EXPECT_EQ(made.latency, kv::recordtest::delayFrames);
    EXPECT_EQ(made.rig["kind"], "session");
    EXPECT_EQ(kv::recordtest::fileBytes(use.folder() / made.id / "di.wav"),
              kv::recordtest::fileBytes(use.folder() / solo / "di.wav"));
    // The rig is a pure delay whose latency is taken off: what comes out is the DI,
    // with no click on any beat.
    std::string read;
    auto const processed = kv::readWav(use.folder() / made.id / "processed.wav", read);
    ASSERT_TRUE(processed) << read;
    ASSERT_EQ(processed->audio.frameCount(), 3000u);
    kv::AudioBuffer const di = kv::recordtest::rampAudio(1, 3000);
    // makeTake wrote the same ramp into di.wav, so a latency left in would shift the samples and
    // fail here.
    for (std::uint64_t i = 0; i < 3000; ++i)
        ASSERT_NEAR(processed->audio.channel(0)[i], di.channel(0)[i], 1e-6) << "frame " << i;
    EXPECT_EQ(use.rig.engine->session().root()["transport"]["metronome"]["on"], true);
}

TEST(TakeReamp, RefusesWhatCannotBeReamped) {
    TakeUseRig use;
    std::string const noDi = use.makeTake("Amp only", 8000.0, 10, false, true);
    std::string error;
    EXPECT_FALSE(use.recorder->render(noDi, error));
    EXPECT_EQ(error, "the take has no DI to re-amp");
    EXPECT_FALSE(use.recorder->render("take-nope", error));
    EXPECT_EQ(error, "no take 'take-nope'");
    EXPECT_TRUE(use.recorder->state()["rendering"].is_null());
}

TEST(TakeReamp, AFailedWriteLeavesNoTakeAndShowsItsTextAfterTheTick) {
    TakeUseRig use(false);
    // The seam must be in the options before make() hands them to the recorder, hence the rig
    // built with false.
    use.rig.options.seams.writeAudio = [](std::filesystem::path const& path, kv::ConstAudioBlock, double,
                                          std::string& error) {
        error = "cannot write " + path.string();
        return false;
    };
    use.make();
    std::string const solo = use.makeTake("Solo", 8000.0, 1000);
    std::string error;
    ASSERT_TRUE(use.recorder->render(solo, error)) << error;
    use.recorder->waitForRender();
    EXPECT_EQ(use.takes().list().size(), 1u);
    EXPECT_TRUE(use.recorder->state()["error"].is_null());
    use.recorder->update();
    std::string const shown = use.recorder->state()["error"];
    EXPECT_TRUE(shown.starts_with("cannot write " + use.folder().string() + "/take-")) << shown;
    EXPECT_TRUE(shown.ends_with("/processed.wav")) << shown;
    // list() passes over folders without a readable record, so the folders are counted directly to
    // catch one left by the failed render.
    std::size_t folders = 0;
    for (auto const& entry : std::filesystem::directory_iterator(use.folder())) folders += entry.is_directory();
    EXPECT_EQ(folders, 1u);
}

}  // namespace
