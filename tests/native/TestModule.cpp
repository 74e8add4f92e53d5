/*
 * Implements a module inside the test program: its callbacks act as the global behaviour tells
 * them and record what they receive in the global calls. Descriptor ties these callbacks to the
 * record that a host reads. A test resets both globals, adjusts behaviour or a descriptor field,
 * has the callbacks run and then inspects calls. There is one pair of globals, so the calls of
 * several instances add up in the same counters.
 */
#include "TestModule.h"

#include <algorithm>
#include <cstring>

namespace kvtest {

Behaviour behaviour;
Calls calls;

void resetTestModule() {
    behaviour = Behaviour{};
    calls = Calls{};
}

namespace {

// Only the address is used, as a non-null instance handle. Each successful create returns the same
// one and the callbacks ignore the handle they get, so instances cannot be told apart.
int instanceToken;

void* create() {
    ++calls.create;
    return behaviour.createNull ? nullptr : &instanceToken;
}
void destroy(void*) { ++calls.destroy; }
void prepare(void*, kv_spec const* spec) {
    ++calls.prepare;
    calls.spec = *spec;
}
void reset(void*) { ++calls.reset; }
void process(void*, kv_block const* block) {
    ++calls.process;
    calls.frames = block->frames;
    calls.inputCount = block->input_count;
    calls.outputCount = block->output_count;
    calls.paramCount = block->param_count;
    calls.eventCount = block->event_count;
    // The counts above are stored as received, but the copies stop at the size of the fixed
    // arrays: with 10 parameters, paramCount is 10 while values and presses keep the first 8.
    std::copy_n(block->values, std::min<std::size_t>(block->param_count, calls.values.size()), calls.values.begin());
    std::copy_n(block->presses, std::min<std::size_t>(block->param_count, calls.presses.size()),
                calls.presses.begin());
    std::copy_n(block->events, std::min<std::size_t>(block->event_count, calls.events.size()), calls.events.begin());
    calls.tempo = block->tempo;
    calls.beatPosition = block->beat_position;
    calls.samplePosition = block->sample_position;
    calls.numerator = block->numerator;
    calls.denominator = block->denominator;
    calls.playing = block->playing;
    // values[0] is taken to be "level", so that parameter has to stay first in Descriptor's
    // params. At level 2 an input sample of 0.5 comes out as 1.0.
    for (std::uint32_t c = 0; c < block->output_count; ++c)
        for (std::uint32_t i = 0; i < block->frames; ++i)
            block->outputs[c][i] = c < block->input_count ? block->inputs[c][i] * block->values[0] : 0.25f;
}
std::uint32_t latency(void*) { return behaviour.latency; }
double tail(void*) { return behaviour.tail; }
void read(void*, float* values, std::size_t count) {
    ++calls.read;
    calls.readCount = count;
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i + 1);
}
// Answers two kinds of call, both counted in calls.save: a null buffer asks for the size, any
// other is filled. The write is held to capacity but the result is not: with capacity 4 and
// stateWritten 6, four bytes are set and 6 is returned. A test can thus make the two answers
// disagree.
std::size_t saveState(void*, void* buffer, std::size_t capacity) {
    ++calls.save;
    if (buffer == nullptr) return behaviour.stateReported;
    calls.saveCapacity = capacity;
    std::memset(buffer, 0x5a, std::min(capacity, behaviour.stateWritten));
    return behaviour.stateWritten;
}
int loadState(void*, void const*, std::size_t size) {
    ++calls.load;
    calls.loadSize = size;
    return behaviour.loadResult;
}

}  // namespace

Descriptor::Descriptor() {
    params[0] = {.id = "level", .name = "Level", .group = "Main", .kind = KV_PARAM_CONTINUOUS,
                 .unit = KV_UNIT_RATIO, .min = 0.0f, .max = 2.0f, .step = 0.0f, .default_value = 1.0f,
                 .mapping = KV_MAPPING_SKEWED, .skew = 0.5f, .flags = KV_PARAM_TEMPO_SYNCABLE,
                 .decimals = 2, .choices = nullptr, .choice_count = 0};
    params[1] = {.id = "tap", .name = "Tap", .group = nullptr, .kind = KV_PARAM_TOGGLE, .unit = KV_UNIT_NONE,
                 .min = -5.0f, .max = 5.0f, .step = 0.0f, .default_value = 0.0f, .mapping = KV_MAPPING_LINEAR,
                 .skew = 1.0f, .flags = KV_PARAM_MOMENTARY | KV_PARAM_NOT_AUTOMATABLE | KV_PARAM_HIDDEN,
                 .decimals = -1, .choices = nullptr, .choice_count = 0};
    params[2] = {.id = "mode", .name = "Mode", .group = nullptr, .kind = KV_PARAM_CHOICE, .unit = KV_UNIT_NONE,
                 .min = 0.0f, .max = 0.0f, .step = 0.0f, .default_value = 1.4f, .mapping = KV_MAPPING_LOGARITHMIC,
                 .skew = 1.0f, .flags = 0, .decimals = -1, .choices = nullptr, .choice_count = 3};
    readings[0] = {.id = "meter", .name = "Meter", .kind = KV_READING_LEVEL, .unit = KV_UNIT_DECIBELS,
                   .min = -60.0f, .max = 0.0f, .size = 1, .value_names = nullptr, .value_name_count = 0};
    readings[1] = {.id = "scope", .name = "Scope", .kind = KV_READING_SPECTRUM, .unit = KV_UNIT_DECIBELS,
                   .min = -90.0f, .max = 0.0f, .size = 3, .value_names = nullptr, .value_name_count = 0};
    module = {.size = sizeof(kv_module), .id = "acme.probe", .version = 7, .name = "Probe",
              .category = "utility", .description = "A module that records what the host does.",
              .face = nullptr, .tags = nullptr, .tag_count = 2, .inputs = 2, .outputs = 2,
              .input_buses = 1, .output_buses = 1, .flags = KV_MODULE_MIDI_INPUT, .params = nullptr,
              .param_count = 3, .readings = nullptr, .reading_count = 2, .create = create,
              .destroy = destroy, .prepare = prepare, .reset = reset, .process = process,
              .latency = latency, .tail = tail, .read = read, .save_state = saveState,
              .load_state = loadState};
    bind();
}

// Fills the pointers that the constructor left null. The counts set there are literals, so a
// change to an array's size needs the matching count changed by hand.
void Descriptor::bind() {
    params[2].choices = modeNames.data();
    module.tags = tags.data();
    module.params = params.data();
    module.readings = readings.data();
}

}  // namespace kvtest
