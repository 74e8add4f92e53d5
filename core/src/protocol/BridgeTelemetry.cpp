/*
 * Keeps the page's telemetry subscription and builds the frames sent for it. The watch call
 * replaces the topic list and sets up tuners, muting and track timing; sendTelemetry then walks
 * that list and collects one value per topic. Many sources are read by taking: the reading resets
 * them, so each frame covers the time since the last one and a second reader would steal from it.
 * Node readings are sent whole once and as changed runs afterwards, measured against sentValues.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "Arguments.h"
#include "kv/practice/Sources.h"
#include "kv/protocol/BridgeEndpoint.h"
#include "kv/protocol/Events.h"
#include "kv/protocol/TelemetryTopics.h"

namespace kv {

using protocol::answer;
using protocol::failure;
namespace telemetry = protocol::telemetry;

namespace {

/// The rate a tuner is made for; it follows its tap's rate once it listens.
constexpr double tunerRate = 48000.0;

// The first reading switches the meter on and throws away whatever it had gathered, so no stale
// peak from an earlier watch is shown.
json meterValues(StereoMeter& meter) {
    if (!meter.isWatched()) {
        meter.watch();
        (void)meter.take();
    }
    StereoMeter::Reading const reading = meter.take();
    json values = json::array();
    for (float const level : {reading.peakLeft, reading.peakRight, reading.rmsLeft, reading.rmsRight})
        values.push_back(telemetry::roundTo(telemetry::decibels(level), 0.1));
    return values;
}

// The peak is swapped for zero in one atomic step, so a peak published between reading and
// clearing can't be lost. The current load is only read and stays in place.
json loadValues(ProcessingTime& time) {
    float const now = time.published.load(std::memory_order_relaxed);
    float const peak = time.peak.exchange(0.0f, std::memory_order_relaxed);
    return json::array({telemetry::roundTo(now, 0.001), telemetry::roundTo(peak, 0.001)});
}

// On the first reading the held values are zeroed before the watched flag is raised, so leftovers
// from an earlier watch are dropped. After that each exchange returns the highest or latest value
// held and starts again from zero.
json masterValues(Engine::MasterMeters& meters) {
    if (!meters.watched.load(std::memory_order_relaxed)) {
        meters.truePeakLeft.store(0.0f, std::memory_order_relaxed);
        meters.truePeakRight.store(0.0f, std::memory_order_relaxed);
        meters.limiterReduction.store(0.0f, std::memory_order_relaxed);
        meters.watched.store(true, std::memory_order_relaxed);
    }
    float const left = meters.truePeakLeft.exchange(0.0f, std::memory_order_relaxed);
    float const right = meters.truePeakRight.exchange(0.0f, std::memory_order_relaxed);
    float const reduction = meters.limiterReduction.exchange(0.0f, std::memory_order_relaxed);
    // The reduction is a fraction taken off the gain: 0.25 leaves a factor of 0.75, which is then
    // turned into decibels. The fmin keeps the result from rising above 0.
    float const reductionDb = std::fmin(0.0f, telemetry::decibels(1.0f - reduction));
    return json::array({telemetry::roundTo(reductionDb, 0.1),
                        telemetry::roundTo(telemetry::decibels(left), 0.1),
                        telemetry::roundTo(telemetry::decibels(right), 0.1)});
}

// Load is processing time divided by the time the audio lasts: 500000 ns spent on 480 frames at
// 48000 Hz is 0.0005 s over 0.01 s, or 0.05. Timing is switched on by the first reading. Both
// counters are taken even when no load can be worked out, so they keep covering the same stretch.
json instanceLoad(ModuleInstance& instance, double rate) {
    if (!instance.isTiming()) instance.setTiming(true);
    std::uint64_t const nanoseconds = instance.takeElapsedNanoseconds();
    std::uint64_t const frames = instance.takeFramesProcessed();
    float load = 0.0f;
    if (frames > 0 && rate > 0.0)
        load = (static_cast<float>(nanoseconds) * 1e-9f) /
               (static_cast<float>(frames) / static_cast<float>(rate));
    return json::array({telemetry::roundTo(load, 0.0001)});
}

double milliseconds(std::int64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e6;
}

}  // namespace

// Knows the built-in topics only. Topics served by hostTelemetry return false, and sendTelemetry
// relies on that to route them to the host.
bool BridgeEndpoint::isTopic(std::string_view topic) {
    for (std::string_view name : {"cpu", "diag", "midi", "master", "trainer", "transport"})
        if (topic == name) return true;
    return telemetry::meterTopic(topic) || telemetry::tunerTopic(topic) || telemetry::nodeTopic(topic) ||
           telemetry::loadTopic(topic) || telemetry::trackCpuTopic(topic);
}

// Each call replaces the whole subscription instead of adding to it; params without "topics" mean
// an empty list and end it. The reply names the accepted topics, so the page can tell which were
// dropped.
json BridgeEndpoint::watch(json const& params) {
    json list = json::array();
    if (params.is_object()) {
        auto const member = params.find("topics");
        if (member != params.end()) list = *member;
    }
    // Tested before anything is cleared, so a refused request leaves the earlier subscription
    // running.
    if (!list.is_array()) return failure("'topics' must be a list");
    topics.clear();
    // Forgetting what was sent makes the next frame carry node readings in full, which a page that
    // has just subscribed needs as a base for later changes.
    sentValues.clear();
    for (json const& element : list) {
        if (!element.is_string()) continue;
        std::string const& topic = element.get_ref<std::string const&>();
        if (isTopic(topic) || (hostTelemetry && hostTelemetry(topic).has_value())) topics.push_back(topic);
    }
    // All meters are released here; meterValues switches a meter on again when it finds it
    // unwatched, so only those still asked for come back.
    engine.unwatchMeters();
    bool trackTiming = false;
    bool muted = false;
    std::map<std::string, std::unique_ptr<Tuner>, std::less<>> kept;
    for (std::string const& topic : topics) {
        if (telemetry::trackCpuTopic(topic)) trackTiming = true;
        auto const tuner = telemetry::tunerTopic(topic);
        if (!tuner) continue;
        // A single topic asking for mute is enough, whatever the other tuner topics say.
        muted = muted || tuner->muted;
        if (kept.contains(tuner->id)) continue;
        auto const old = tuners.find(tuner->id);
        // Topics with the same id share one tuner. A tuner already running is moved over so it
        // keeps its state across a new watch; those not moved are destroyed when kept replaces the
        // map.
        kept.emplace(std::string(tuner->id),
                     old != tuners.end() ? std::move(old->second) : std::make_unique<Tuner>(tunerRate));
    }
    tuners = std::move(kept);
    engine.watchTrackCpu(trackTiming);
    // With no tuner topic left, the drone is given silent settings. The flag drops even if the
    // practice sources are absent or of another type, so this runs once per start.
    if (tuners.empty() && droneStarted) {
        if (auto* sources = dynamic_cast<practice::Sources*>(engine.practiceSources())) {
            dsp::Drone::Settings silence;
            silence.time = 4.0f;
            sources->drone().set(silence);
        }
        droneStarted = false;
    }
    engine.setTunerMute(muted);
    json accepted = json::array();
    for (std::string const& topic : topics) accepted.push_back(topic);
    return answer(json::object({{"topics", std::move(accepted)}}));
}

// The page reads this array by position, so the order of the values is part of the protocol and a
// new one belongs at the end. The window is taken, so its figures cover the time since the last
// call; the callback, overrun and late counts come from the stats object itself.
json BridgeEndpoint::diagValues() {
    CallbackStats& stats = engine.callbackStats();
    CallbackStats::Window const window = stats.takeWindow();
    bool const timed = window.callbacks > 0;
    // Callbacks and gaps are counted separately and each guards its own division. For example,
    // 3000000 ns busy over 2 callbacks gives 1.5 ms, and an empty window gives 0.
    double const average =
        timed ? milliseconds(window.busyTotalNs) / static_cast<double>(window.callbacks) : 0.0;
    double const period =
        window.gaps > 0 ? milliseconds(window.gapTotalNs) / static_cast<double>(window.gaps) : 0.0;
    bool const prepared = engine.isPrepared();
    diag::Logger const* logger = engine.logger();
    json values = json::array();
    values.push_back(telemetry::roundTo(average, 0.001));
    values.push_back(telemetry::roundTo(timed ? milliseconds(window.busyMaxNs) : 0.0, 0.001));
    values.push_back(telemetry::roundTo(period, 0.001));
    values.push_back(telemetry::roundTo(window.gaps > 0 ? milliseconds(window.jitterMaxNs) : 0.0, 0.001));
    values.push_back(static_cast<std::uint64_t>(timed ? window.smallestBlock : 0));
    values.push_back(static_cast<std::uint64_t>(timed ? window.largestBlock : 0));
    values.push_back(prepared ? engine.processSpec().sampleRate : 0.0);
    values.push_back(prepared ? engine.processSpec().maxBlockFrames : std::uint64_t{0});
    values.push_back(engine.latencySamples());
    values.push_back(static_cast<std::uint64_t>(stats.callbacks()));
    values.push_back(static_cast<std::uint64_t>(stats.overruns()));
    values.push_back(static_cast<std::uint64_t>(stats.lateCallbacks()));
    // Queue depth and drops come from the logger when there is one, otherwise from the engine's
    // own event counters.
    values.push_back(logger != nullptr ? logger->rtDepth() : engine.audioEventsWaiting());
    values.push_back(logger != nullptr ? logger->rtDropped() : engine.audioEventsDropped());
    return values;
}

// A topic whose source is gone is simply left out of the frame, while the frame itself is still
// sent. Nothing is read when disconnected or without topics, so the taking counters are left
// alone.
void BridgeEndpoint::sendTelemetry() {
    if (!connected || topics.empty()) return;
    json values = json::object();
    json changes = json::object();
    // Holds one pitch per tuner id for this frame, so a second topic on the same tuner repeats the
    // reading and doesn't run the detection again.
    std::map<std::string_view, Pitch, std::less<>> pitches;
    auto* sources = dynamic_cast<practice::Sources*>(engine.practiceSources());
    double const rate = engine.processSpec().sampleRate;
    for (std::string const& topic : topics) {
        if (!isTopic(topic)) {
            if (!hostTelemetry) continue;
            if (std::optional<json> value = hostTelemetry(topic)) values[topic] = std::move(*value);
            continue;
        }
        if (topic == "cpu") {
            values[topic] = loadValues(engine.cpuLoad());
        } else if (topic == "master") {
            values[topic] = masterValues(engine.masterMeters());
        } else if (topic == "diag") {
            values[topic] = diagValues();
        } else if (topic == "transport") {
            ShownTransport const shown = engine.transportShown();
            values[topic] = json::array({telemetry::roundTo(shown.tempo, 0.01),
                                         telemetry::roundTo(shown.beatPosition, 0.001), shown.numerator,
                                         shown.denominator, shown.playing ? 1 : 0});
        } else if (topic == "trainer") {
            SpeedTrainer::Shown const shown =
                sources != nullptr ? sources->trainer().shown() : SpeedTrainer::Shown{};
            values[topic] =
                json::array({static_cast<std::uint64_t>(shown.status),
                             std::round(shown.value * 100.0) / 100.0, shown.untilNext, shown.steps});
        } else if (topic == "midi") {
            std::uint32_t const count = engine.takeMidiActivity();
            std::uint32_t const word = engine.lastMidiWord();
            // The count is followed by the three low bytes of the last word, highest first:
            // 0x00903C64 is sent as 144, 60, 100.
            values[topic] = json::array({count, (word >> 16) & 0xffu, (word >> 8) & 0xffu, word & 0xffu});
        } else if (auto const meter = telemetry::meterTopic(topic)) {
            StereoMeter* source = nullptr;
            // An empty track name selects the engine's own input or output meter. A named track
            // may have no meter, and then the topic gets no value.
            if (meter->track.empty())
                source = meter->input ? &engine.inputMeter() : &engine.outputMeter();
            else
                source = engine.trackMeter(
                    meter->track, meter->input ? Engine::MeterPoint::input : Engine::MeterPoint::output);
            if (source != nullptr) values[topic] = meterValues(*source);
        } else if (auto const tuner = telemetry::tunerTopic(topic)) {
            PitchTap* tap = engine.tunerTap(tuner->id);
            auto const own = tuners.find(tuner->id);
            if (tap == nullptr || own == tuners.end()) continue;
            auto cached = pitches.find(tuner->id);
            if (cached == pitches.end()) {
                tap->listen();
                cached = pitches.emplace(tuner->id, own->second->listen(*tap)).first;
            }
            values[topic] = json::array({telemetry::roundTo(cached->second.frequency, 0.0001),
                                         telemetry::roundTo(cached->second.clarity, 0.01)});
        } else if (auto const node = telemetry::nodeTopic(topic)) {
            // The shared pointer keeps the instance alive until its reading is finished.
            std::shared_ptr<ModuleInstance> const instance = engine.instance(node->track, node->node);
            if (!instance) continue;
            ModuleInfo const& info = instance->info();
            std::uint64_t const size = readingSize(info);
            if (size == 0) continue;
            readingScratch.assign(size, 0.0f);
            instance->read(readingScratch);
            std::vector<double> next(size);
            for (std::uint64_t i = 0; i < size; ++i) {
                float const value = readingScratch[i];
                // JSON has no way to write NaN or infinity, so such readings are sent as 0.
                next[i] = std::isfinite(value) ? telemetry::roundTo(value, 0.1) : 0.0;
            }
            // Collects the index at which each non-empty waveform starts in the flat reading. With
            // counts 2, 3 and 1, the middle one being a waveform, the list holds just 2. The
            // offset advances for other kinds too, or later starts would be wrong.
            std::vector<std::uint64_t> always;
            std::uint64_t offset = 0;
            for (ReadingSpec const& reading : info.readingSpecs) {
                if (reading.kind == ReadingKind::waveform && reading.count > 0) always.push_back(offset);
                offset += reading.count;
            }
            auto kept = sentValues.find(topic);
            // Changes make sense only against a base of equal length; the first reading, or one
            // whose size has changed, goes out whole. The comparison must run before next is moved
            // into the base.
            if (kept != sentValues.end() && kept->second.size() == next.size()) {
                changes[topic] = telemetry::changedRuns(next, kept->second, always);
                kept->second = std::move(next);
            } else {
                values[topic] = next;
                sentValues.insert_or_assign(topic, std::move(next));
            }
        } else if (auto const load = telemetry::loadTopic(topic)) {
            std::shared_ptr<ModuleInstance> const instance = engine.instance(load->track, load->node);
            if (instance) values[topic] = instanceLoad(*instance, rate);
        } else if (auto const track = telemetry::trackCpuTopic(topic)) {
            if (ProcessingTime* time = engine.trackCpu(*track)) values[topic] = loadValues(*time);
        }
    }
    json frame = json::object();
    frame["values"] = std::move(values);
    // The member is left out when no node sent changes, so a reader must not expect it in each
    // frame.
    if (!changes.empty()) frame["changes"] = std::move(changes);
    emit(protocol::events::telemetryFrame, frame);
}

}  // namespace kv
