#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kv/base/ProcessSpec.h"
#include "kv/base/Transport.h"
#include "kv/module/HeldAudio.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/Param.h"
#include "kv/module/ProcessContext.h"

namespace kv::modules {

/// A stereo loop recorder placed in a rig like any effect: records a phrase (free length
/// or whole bars, optionally starting on the next bar line), plays it round under the
/// live input, records layers on top, undoes and redoes the newest layer, and plays at
/// half speed or backwards. Its buttons are momentary trigger parameters.
///
/// Threads: prepare, memoryWanted, makeMemory, read, requestHeldAudio and takeHeldAudio
/// on the control thread; process, reset and useMemory on the audio thread. The loop
/// memory is made on the control thread and arrives through the framework's hand-over;
/// the looper only borrows it. Readings cross as atomics; a held-audio copy goes to the
/// audio thread through `copyRequest` and comes back through `copyDone`.
class Looper {
public:
    static constexpr std::array<std::string_view, 5> lengths{"Free", "1 Bar", "2 Bars", "4 Bars", "8 Bars"};
    static constexpr std::array<std::uint32_t, 5> lengthBars{0, 1, 2, 4, 8};
    static constexpr std::array<std::string_view, 5> memories{"30 s", "1 min", "2 min", "3 min", "5 min"};
    static constexpr std::array<double, 5> memorySeconds{30, 60, 120, 180, 300};
    static constexpr std::array<std::string_view, 6> states{"Empty",   "Waiting",     "Recording",
                                                            "Playing", "Overdubbing", "Stopped"};
    static std::array<ReadingSpec, 3> const readingSpecs;
    static std::array<ModuleCommand, 6> const commandList;
    static ModuleInfo const info;

    static constexpr std::uint64_t columns = 200;
    static constexpr std::uint64_t readingCount = 404;

    struct Params {
        TriggerParam record{{.id = "record", .name = "Record"}};
        TriggerParam play{{.id = "play", .name = "Play/Stop"}};
        TriggerParam stop{{.id = "stop", .name = "Stop"}};
        TriggerParam undo{{.id = "undo", .name = "Undo"}};
        TriggerParam redo{{.id = "redo", .name = "Redo"}};
        TriggerParam clear{{.id = "clear", .name = "Clear"}};
        ChoiceParam length{{.id = "length", .name = "Length", .choices = lengths}};
        FloatParam level{{.id = "level",
                          .name = "Loop Level",
                          .min = -30,
                          .max = 6,
                          .unit = ParamUnit::decibels,
                          .smoothingSeconds = 0.02}};
        BoolParam half{{.id = "half", .name = "Half Speed"}};
        BoolParam reverse{{.id = "reverse", .name = "Reverse"}};
        ChoiceParam memory{{.id = "memory",
                            .name = "Longest Loop",
                            .defaultValue = 1,
                            .choices = memories,
                            .flags = {.automatable = false, .shapesAssets = true}}};
    };

    /// The memory for the longest loop: base lanes, the newest unmerged layer's overdub
    /// lanes with the layer number that wrote each frame, and which closed layers are heard.
    struct Memory {
        std::uint64_t frames = 0;
        std::vector<float> left, right;
        std::vector<float> overdubLeft, overdubRight;
        std::vector<std::uint16_t> layerOf;   ///< 0: no overdub at this frame
        std::vector<std::uint8_t> layerKept;  ///< 65536 flags: 1 when that closed layer is heard
    };

    /// A requested copy of the loop, owned by the control thread throughout.
    struct Copy {
        double sampleRate = 48000.0;
        std::vector<float> left, right;
        std::uint64_t frames = 0;
        bool changed = false;
        std::uint64_t requested = 0;
    };

    enum State : std::uint8_t {
        empty = 0,
        waiting = 1,
        recording = 2,
        playing = 3,
        overdubbing = 4,
        stopped = 5
    };

    Params params;

    static std::uint64_t memoryWanted(Params const& params, ProcessSpec const& spec);
    static std::unique_ptr<Memory> makeMemory(std::uint64_t frames, ProcessSpec const& spec);

    Looper() = default;
    Looper(Looper const&) = delete;
    Looper& operator=(Looper const&) = delete;

    void prepare(ProcessSpec const& spec);
    void useMemory(Memory* next) noexcept;
    void process(ProcessContext& context) noexcept;
    void reset() noexcept;

    /// Writes the 404 reading values (state; position and length in seconds; playhead and
    /// 200 columns of minimum and maximum, in percent); a shorter span is left untouched.
    void read(std::span<float> out) const;
    /// Asks for a copy of the loop; false when there is none. One copy at a time.
    bool requestHeldAudio();
    /// The finished copy, once the audio thread has filled it.
    std::optional<HeldAudio> takeHeldAudio();

private:
    // Audio thread.
    void handlePresses(Transport const& transport) noexcept;
    std::uint64_t barTarget(Transport const& transport) const noexcept;
    std::uint64_t nextBarIn(Transport const& transport, std::uint64_t frames) const noexcept;
    void startRecording() noexcept;
    void closeLoop() noexcept;
    void startOverdub() noexcept;
    void claim(std::uint64_t frame) noexcept;
    bool overdubHeard(std::uint64_t frame) const noexcept;
    float sampleAt(int channel, std::uint64_t frame) const noexcept;
    void sweepLayers() noexcept;
    void passThrough(ProcessContext& context) noexcept;
    void showReadings() noexcept;

    // Audio thread: waveform and copy.
    std::uint64_t columnOf(std::uint64_t frame) const noexcept;
    void setColumn(std::uint64_t column, float low, float high) noexcept;
    void widen(std::uint64_t column, float a, float b) noexcept;
    void clearWave(std::uint64_t length) noexcept;
    void updateWave(std::uint64_t frames) noexcept;
    void copyOut(std::uint64_t frames) noexcept;
    void finishCopy() noexcept;
    float copiedAt(int channel, std::uint64_t frame) const noexcept;

    double sampleRate = 48000.0;
    Memory* memory = nullptr;
    std::uint64_t memoryFrames = 0;
    std::uint8_t state = empty;
    std::uint64_t recorded = 0;
    std::uint64_t target = 0;
    std::uint64_t loopLength = 0;
    double position = 0.0;
    std::uint16_t layer = 0;
    bool layerOpen = false;
    bool layerUndone = false;
    std::uint32_t generation = 0;
    float fadeStep = 1.0f;
    float playLevel = 0.0f;
    float overdubLevel = 0.0f;
    std::array<std::uint32_t, 6> seenPresses{};
    // Where the sweep that folds closed layers into the base lanes goes on next.
    std::uint64_t sweepFrame = 0;

    std::atomic<float> shownState{0.0f}, shownPosition{0.0f}, shownLength{0.0f};
    std::unique_ptr<Copy> pendingCopy;
    std::atomic<Copy*> copyRequest{nullptr};
    std::atomic<Copy*> copyDone{nullptr};
    std::atomic<std::uint64_t> heldLength{0};
    Copy* copying = nullptr;
    std::uint64_t copied = 0;
    std::uint32_t copyGeneration = 0;
    std::uint16_t copySkipLayer = 0;
    std::uint16_t copyLayer = 0;
    std::array<float, 2 * columns> wave{};
    std::uint64_t waveLength = 0;
    std::uint32_t waveGeneration = 0;
    bool wasOverdubbing = false;
    bool rebuilding = false;
    std::uint64_t rebuildFrame = 0, rebuildColumn = 0;
    float rebuildMin = 0.0f, rebuildMax = 0.0f;
    float playhead = 0.0f;
    std::array<std::atomic<float>, 2 * columns + 1> waveOut{};
};

}  // namespace kv::modules
