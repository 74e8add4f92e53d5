#pragma once

// An in-process native module for the tests: its descriptor records are built here and
// its callbacks are plain functions that count their calls, so every check of the host
// can be driven without building a library per case.

#include "kv/native/kv_module.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvtest {

/// What the callbacks do; the tests change it before making instances.
struct Behaviour {
    bool createNull = false;
    std::uint32_t latency = 0;
    double tail = 0.0;
    std::size_t stateReported = 4;  ///< what save_state returns when asked for the size
    std::size_t stateWritten = 4;   ///< what it returns when asked to fill the buffer
    int loadResult = 1;
};

/// What the callbacks saw. Fixed-size, so process can record on the audio thread.
struct Calls {
    int create = 0, destroy = 0, prepare = 0, reset = 0, process = 0, read = 0, save = 0, load = 0;
    kv_spec spec{};
    std::uint32_t frames = 0, inputCount = 0, outputCount = 0, paramCount = 0, eventCount = 0;
    std::array<float, 8> values{};
    std::array<std::uint32_t, 8> presses{};
    std::array<kv_midi_event, 4> events{};
    double tempo = 0.0, beatPosition = 0.0;
    std::int64_t samplePosition = 0;
    std::int32_t numerator = 0, denominator = 0;
    std::uint32_t playing = 0;
    std::size_t readCount = 0;
    std::size_t saveCapacity = 0;
    std::size_t loadSize = 0;
};

extern Behaviour behaviour;
extern Calls calls;

/// Sets behaviour and calls back to their defaults.
void resetTestModule();

/// A sound module of the pack "acme": id "acme.probe", stereo in and out, MIDI input, with
/// the parameters "level" (continuous 0..2, default 1), "tap" (momentary toggle),
/// "mode" (choice of three, default 1.4) and the readings "meter" (level) and "scope"
/// (spectrum of 3). Its process writes input × level to each output that has an input
/// and 0.25 to the others. Each test makes one and breaks one thing.
struct Descriptor {
    Descriptor();
    Descriptor(Descriptor const&) = delete;  // the records point into the object
    Descriptor& operator=(Descriptor const&) = delete;

    std::array<char const*, 3> modeNames{"Soft", "Medium", "Hard"};
    std::array<kv_param, 3> params{};
    std::array<kv_reading, 2> readings{};
    std::array<char const*, 2> tags{"test", "probe"};
    kv_module module{};

private:
    void bind();
};

}  // namespace kvtest
