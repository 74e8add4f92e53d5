/*
 * Takes a scripted sound card through one life of a stream: a refused open, an accepted one, a
 * played block, a loss and a close. The script is set on the card first, and the two opens get its
 * answers in order. A small callback copies the input to both outputs, so that a played block can
 * be checked at the far end. Queued MIDI is drained last, after the close.
 */
#include "FakeSoundCard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class Counting final : public kv::app::AudioCallback {
public:
    void prepare(kv::app::OpenDevice const&) override { ++prepares; }
    void process(std::span<float const* const> inputs, std::span<float* const> outputs, std::size_t frames) override {
        // Needs two output pointers even when there is no input; both then get silence.
        for (std::size_t i = 0; i < frames; ++i) outputs[0][i] = outputs[1][i] = inputs.empty() ? 0.0f : inputs[0][i];
        ++processed;
    }
    int prepares = 0;
    int processed = 0;
};

}  // namespace

TEST(FakeSoundCard, FollowsItsScriptAndLosesTheStreamOnAnotherThread) {
    kv::test::FakeSoundCard card;
    card.drivers = {{"JACK", {"system"}, {"system"}, "system", "system"}};
    card.openAnswers = {std::string("the output 'x' is not there"), std::nullopt};
    std::atomic<int> losses{0};
    std::thread::id lossThread;
    card.onLost = [&] {
        lossThread = std::this_thread::get_id();
        ++losses;
    };
    Counting callback;
    EXPECT_EQ(card.scan().size(), 1u);
    EXPECT_EQ(card.open({"JACK", "system", "x", 0, 0, {0}}, callback), "the output 'x' is not there");
    EXPECT_EQ(card.dropouts(), -1);
    // Three channels are asked for and two are expected, so the opened count may be lower than the
    // requested one.
    ASSERT_EQ(card.open({"JACK", "system", "system", 0, 0, {0, 1, 7}}, callback), std::nullopt);
    EXPECT_EQ(card.current()->inputCount, 2);
    EXPECT_EQ(card.current()->sampleRate, 48000.0);
    EXPECT_EQ(callback.prepares, 1);
    EXPECT_EQ(card.requests.size(), 2u);

    std::vector<float> in(8, 0.5f), left(8), right(8);
    std::array<float const*, 1> inputs{in.data()};
    std::array<float*, 2> outputs{left.data(), right.data()};
    EXPECT_TRUE(card.play(inputs, outputs, 8));
    EXPECT_EQ(right[7], 0.5f);

    EXPECT_TRUE(card.loseStream());
    EXPECT_FALSE(card.loseStream());
    EXPECT_EQ(losses, 1);
    EXPECT_NE(lossThread, std::this_thread::get_id());
    card.close();
    EXPECT_FALSE(card.play(inputs, outputs, 8));

    card.pendingMidi = {kv::MidiEvent{0, 0x90, 1, 2, 3}, kv::MidiEvent{0, 0xC0, 4, 0, 2}};
    // One slot for two queued events: the first call must leave the second event queued for the
    // next.
    std::array<kv::MidiEvent, 1> one{};
    EXPECT_EQ(card.takeMidi(one), 1u);
    EXPECT_EQ(card.takeMidi(one), 1u);
    EXPECT_EQ(one[0].status, 0xC0);
    EXPECT_EQ(card.takeMidi(one), 0u);
}
