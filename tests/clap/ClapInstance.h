#pragma once

// What the CLAP tests share: an instance for a scope, event lists and byte streams over
// the test's own memory, and states with an edited session.

#include <clap/events.h>
#include <clap/process.h>
#include <clap/ext/state.h>
#include <clap/stream.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "AudioThreadGuard.h"
#include "ClapTestHost.h"
#include "kv/base/Json.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
/// The sanitizer build: its plug-in file needs the sanitizer runtime of the loading program.
#define KV_CLAP_SANITIZED 1
#endif
#endif

namespace kv::test {

inline constexpr char const* pluginId = "audio.korvel.instrument";

/// A note event on port 0 with velocity 0.9.
inline clap_event_note_t noteEvent(std::uint16_t type, std::int16_t key, std::int16_t channel = 0,
                                   std::uint32_t time = 0, std::int32_t id = -1) {
    clap_event_note_t event{};
    event.header = {sizeof(event), time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
    event.note_id = id;
    event.port_index = 0;
    event.key = key;
    event.channel = channel;
    event.velocity = 0.9;
    return event;
}

/// A made and initialised instance, destroyed at the end of the scope.
struct Instance {
    explicit Instance(ClapTestHost& host) {
        plugin = kv::test::clapFactory()->create_plugin(kv::test::clapFactory(), &host.host, pluginId);
        if (plugin != nullptr && !plugin->init(plugin)) {
            plugin->destroy(plugin);
            plugin = nullptr;
        }
    }
    ~Instance() {
        if (plugin != nullptr) plugin->destroy(plugin);
    }
    template <typename Extension>
    Extension const* extension(char const* id) const {
        return static_cast<Extension const*>(plugin->get_extension(plugin, id));
    }
    clap_plugin_t const* plugin = nullptr;
};

/// An input list over events the test owns.
struct InputEvents {
    std::vector<clap_event_header_t const*> events;
    clap_input_events_t list{this, [](clap_input_events_t const* l) {
                                 return static_cast<std::uint32_t>(static_cast<InputEvents const*>(l->ctx)->events.size());
                             },
                             [](clap_input_events_t const* l, std::uint32_t index) {
                                 return static_cast<InputEvents const*>(l->ctx)->events[index];
                             }};
};

/// An output list that keeps the parameter values pushed into it (room reserved first:
/// the list is filled on the audio thread).
struct OutputEvents {
    OutputEvents() { values.reserve(128); }
    std::vector<clap_event_param_value_t> values;
    clap_output_events_t list{this, [](clap_output_events_t const* l, clap_event_header_t const* event) {
                                  auto* self = static_cast<OutputEvents*>(l->ctx);
                                  if (event->type != CLAP_EVENT_PARAM_VALUE || self->values.size() == 128) return false;
                                  self->values.push_back(*reinterpret_cast<clap_event_param_value_t const*>(event));
                                  return true;
                              }};
};

/// A stream over bytes the test owns, read one byte at a time.
struct ByteStreams {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;
    clap_ostream_t out{this, [](clap_ostream_t const* s, void const* data, std::uint64_t size) -> std::int64_t {
                           auto* self = static_cast<ByteStreams*>(s->ctx);
                           auto const* from = static_cast<std::uint8_t const*>(data);
                           self->bytes.insert(self->bytes.end(), from, from + size);
                           return static_cast<std::int64_t>(size);
                       }};
    clap_istream_t in{this, [](clap_istream_t const* s, void* data, std::uint64_t size) -> std::int64_t {
                          auto* self = static_cast<ByteStreams*>(s->ctx);
                          if (size == 0 || self->position == self->bytes.size()) return 0;
                          static_cast<std::uint8_t*>(data)[0] = self->bytes[self->position++];
                          return 1;
                      }};
};

/// The state `instance` saves, with its session changed by `edit` (the state is "KVBL",
/// a version byte, then the CBOR of a session preset).
inline std::vector<std::uint8_t> editedState(Instance const& instance, std::function<void(kv::json&)> const& edit) {
    auto const* state = instance.extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    ByteStreams saved;
    EXPECT_TRUE(state->save(instance.plugin, &saved.out));
    if (saved.bytes.size() < 5) return {};
    kv::json preset = kv::json::from_cbor(saved.bytes.begin() + 5, saved.bytes.end());
    edit(preset["session"]);
    std::vector<std::uint8_t> bytes(saved.bytes.begin(), saved.bytes.begin() + 5);
    kv::json::to_cbor(preset, bytes);
    return bytes;
}

inline bool loadState(Instance const& instance, std::vector<std::uint8_t> bytes) {
    ByteStreams stream;
    stream.bytes = std::move(bytes);
    return instance.extension<clap_plugin_state_t>(CLAP_EXT_STATE)->load(instance.plugin, &stream.in);
}

/// One block as long as `left` and `right` under the allocation guard, with `events`;
/// what the plug-in sends goes to `out` (nowhere when null).
inline void playBlock(Instance const& instance, std::vector<float>& left, std::vector<float>& right,
                      std::vector<clap_event_header_t const*> events, clap_output_events_t const* out = nullptr) {
    float* channels[2] = {left.data(), right.data()};
    clap_audio_buffer_t output{};
    output.data32 = channels;
    output.channel_count = 2;
    InputEvents in;
    in.events = std::move(events);
    clap_process_t process{};
    process.steady_time = -1;
    process.frames_count = static_cast<std::uint32_t>(left.size());
    process.audio_outputs = &output;
    process.audio_outputs_count = 1;
    process.in_events = &in.list;
    process.out_events = out;
    AudioThreadScope audio("the plug-in's process");
    EXPECT_EQ(instance.plugin->process(instance.plugin, &process), CLAP_PROCESS_CONTINUE);
}

}  // namespace kv::test
