/*
 * Turns the bytes of a .nam document into a playable asset or a one-line summary, and registers
 * both as one asset kind. Inside, a refusal travels as an exception; decodeCapture and
 * summariseCapture are the outer edge that turns it into a result. Both paths start in
 * parseChecked. Decoding goes on to bound the numbers, check the network's sizes, build a model
 * and run it briefly, in that order, so each step can count on the one before. Summarising builds
 * no model and estimates the cost from the weight counts with costOf.
 */
#include "kv/capture/NeuralCapture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>

#include "kv/assets/AssetKind.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"
#include "kv/capture/CaptureAsset.h"
#include "kv/capture/CaptureFile.h"
#include "kv/capture/NetworkCheck.h"
#include "kv/capture/Refusal.h"
#include "kv/nam/Builder.h"
#include "kv/nam/Version.h"

namespace kv::capture {

namespace {

constexpr std::string_view notACapture =
    "This is not a neural capture: a .nam file is JSON, and this is something else.";
constexpr std::string_view notMono =
    "This capture is not a mono one: only captures with one input and one output can be played.";
constexpr std::string_view numbersDamaged = "This capture's numbers are damaged.";
constexpr std::string_view outOfMemory = "This capture is too large to play: there is not the memory for it.";

// Bounds on what the streaming pass lets a document hold before it is parsed. A capture's
// values are nearly all weights (at most two million over all its networks); the rest is a
// small configuration and metadata. Without these bounds a file of a few tens of MB of
// tiny arrays or keys would take gigabytes once parsed.
constexpr std::uint64_t maxFileValues = 2500000;
constexpr std::uint64_t maxFileContainers = 100000;
constexpr std::uint64_t maxFileMembers = 100000;

constexpr double weightLimit = 1e9;
constexpr double metadataLimit = 1000.0;
constexpr int trialBlock = 64;
constexpr int trialBlocks = 32;

// The order saves memory: the byte limit and the streaming scan come first, and the tree is built
// only for a document whose counts are within bounds.
json parseChecked(std::span<std::byte const> bytes) {
    if (bytes.size() > maxCaptureFileBytes) refuseTooLarge("the file is over 64 MB");
    FileScan const scan = scanFile(bytes);
    if (!scan.isJson || !scan.isObject) refuse(std::string(notACapture));
    if (scan.tooDeep) refuseLayout();
    if (scan.values > maxFileValues) refuseTooLarge("it holds more numbers than a capture may");
    if (scan.containers > maxFileContainers || scan.members > maxFileMembers) refuseLayout();
    auto const* begin = reinterpret_cast<char const*>(bytes.data());
    json document = parseJsonOrDiscarded(std::string_view(begin, bytes.size()));
    if (document.is_discarded() || !document.is_object()) refuse(std::string(notACapture));
    return document;
}

// The fixed trial signal: a decaying A with its octave and a high overtone.
float trialSample(int i, double rate) {
    // t is in seconds, so the pitch is the same at each rate. The sines sum to at most 1.75, which
    // keeps a sample within 0.25 * 1.75 = 0.4375.
    double const t = i / rate;
    constexpr double twoPi = 2.0 * std::numbers::pi;
    return static_cast<float>(0.25 * std::exp(-8.0 * t) *
                              (std::sin(twoPi * 110.0 * t) + 0.5 * std::sin(twoPi * 220.0 * t) +
                               0.25 * std::sin(twoPi * 1760.0 * t)));
}

// Runs 32 * 64 = 2048 samples, about 43 ms at 48 kHz. Prewarm is switched off before reset so that
// the trial stays this short. Only one channel pointer is passed each way, so the model must
// already be known to be mono.
void trialRun(nam::Dsp& model, double rate) {
    model.setPrewarmOnReset(false);
    model.reset(rate, trialBlock);
    float input[trialBlock];
    float output[trialBlock];
    for (int block = 0; block < trialBlocks; ++block) {
        for (int i = 0; i < trialBlock; ++i) input[i] = trialSample(block * trialBlock + i, rate);
        float const* in = input;
        float* out = output;
        model.process(&in, &out, trialBlock);
        // The negated test catches NaN as well as values beyond 1000.
        for (float const y : output)
            if (!(std::fabs(y) <= 1000.0f))
                refuse("This capture is damaged: its network puts out numbers that are not sound.");
    }
}

std::shared_ptr<CaptureAsset const> decode(std::span<std::byte const> bytes) {
    json const document = parseChecked(bytes);
    // The infinite limit leaves this walk to serve for depth and for the value count used in the
    // size at the end.
    WalkResult const whole = walk(document, std::numeric_limits<double>::infinity());
    if (whole.tooDeep) refuseLayout();
    Description const description = describe(document);
    if (!walk(*description.weights, weightLimit).withinLimit) refuse(std::string(numbersDamaged));
    if (description.metadata != nullptr) {
        for (char const* key : {"loudness", "input_level_dbu", "output_level_dbu"}) {
            auto const value = description.metadata->find(key);
            if (value == description.metadata->end() || value->is_null()) continue;
            if (!value->is_number() || !(std::fabs(value->get<double>()) <= metadataLimit))
                refuse(std::string(numbersDamaged));
        }
    }

    Tally tally;
    std::vector<float> weights;
    // Fills weights from the top network alone; the weights of nested networks stay inside the
    // config that is copied below.
    if (checkNetwork(document, 0, tally, &weights) != Shape{1, 1}) refuse(std::string(notMono));

    nam::DspData data;
    data.version = description.version;
    data.architecture = description.architecture;
    // Copied, because description only points into document, which goes when this function
    // returns.
    data.config = *description.config;
    data.metadata = description.metadata != nullptr ? *description.metadata : json::object();
    data.weights = std::move(weights);
    data.expectedSampleRate = description.rate;

    auto built = nam::buildDsp(data, {.prewarmOnReset = false, .fastTanh = std::nullopt});
    if (!built.model) refuse(std::string(unreadable));
    // Refers into built, so built has to stay alive through the trial run. The asset is then made
    // from data, not from this model.
    nam::Dsp& model = *built.model;
    if (model.inputChannels() != 1 || model.outputChannels() != 1) refuse(std::string(notMono));
    if (nam::isSlimmable(model) && data.architecture == "WaveNet")
        refuseDropouts("a slimmable WaveNet, which swaps networks under a lock while it plays");
    double const rate = model.expectedSampleRate() > 0 ? model.expectedSampleRate() : 48000.0;
    if (!(rate >= 8000.0 && rate <= 384000.0)) refuse(std::string(unreadable));
    trialRun(model, rate);

    // Taken before data is moved from below. With 1201 weights and 1230 values in the document,
    // size is 4 * 1201 + 16 * 29 + 136 = 5404.
    std::uint64_t const weightCount = data.weights.size();
    std::uint64_t const others = whole.values > weightCount ? whole.values - weightCount : 0;
    std::uint64_t const size = 4 * weightCount + 16 * others + 136;
    return std::make_shared<CaptureAsset const>(std::move(data), rate, size);
}

// The rate as the summary shows it: "44.1", "22.05", "96".
std::string kilohertz(double rate) {
    // Rounds to units of 10 Hz. 22050 gives 2205, split into 22 and 5, and the tens digit 0 is
    // written before the 5; 11025 gives 1103 and reads 11.03.
    auto const r = static_cast<std::int64_t>(std::llround(rate / 10.0));
    std::string text = std::to_string(r / 100);
    std::int64_t const fraction = r % 100;
    if (fraction != 0) {
        text += '.';
        text += static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0) text += static_cast<char>('0' + fraction % 10);
    }
    return text;
}

// A whole number as a summary reads it: integer-typed JSON, 0 to 1e9.
std::optional<std::int64_t> wholeNumber(json const* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // Unsigned values are read as such first, since one above the signed range would come out
    // wrong from the signed read below.
    if (value->is_number_unsigned()) {
        auto const v = value->get<std::uint64_t>();
        if (v > 1000000000u) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    auto const v = value->get<std::int64_t>();
    if (v < 0 || v > 1000000000) return std::nullopt;
    return v;
}

// Does not check the layers or build the network, so a capture that decode refuses, such as one in
// an unsupported version, can still get a summary.
std::optional<AssetSummary> summarise(std::span<std::byte const> bytes) {
    json const document = parseChecked(bytes);
    if (walk(document, std::numeric_limits<double>::infinity()).tooDeep) return std::nullopt;
    Description const description = describe(document);
    if (!nam::parseVersion(description.version)) return std::nullopt;
    if (!readWeights(*description.weights)) return std::nullopt;

    double const rate = description.rate > 0 ? description.rate : 48000.0;
    std::string text = shown(description.architecture);
    json const& config = *description.config;
    if (description.architecture == "WaveNet") {
        json const* layers = jsonRead::find(config, "layers");
        if (layers != nullptr && layers->is_array() && !layers->empty()) {
            if (auto const channels = wholeNumber(jsonRead::find(layers->front(), "channels"))) {
                switch (*channels) {
                    case 4:
                        text += ", nano size";
                        break;
                    case 8:
                        text += ", feather size";
                        break;
                    case 12:
                        text += ", lite size";
                        break;
                    case 16:
                        text += ", standard size";
                        break;
                    default:
                        break;
                }
            }
        }
    } else if (description.architecture == "LSTM") {
        if (auto const hidden = wholeNumber(jsonRead::find(config, "hidden_size")))
            text += ", hidden size " + std::to_string(*hidden);
    }
    if (rate != 48000.0) text += ", " + kilohertz(rate) + " kHz";

    // Costs are set per weight at 48 kHz and grow with the rate: 10000 WaveNet weights give 0.02
    // at 48 kHz and 0.04 at 96 kHz. The result is capped at 1, and a cost of zero is given as -1.
    double const cost = costOf(document, 0) * rate / 48000.0;
    return AssetSummary{std::move(text), cost > 0 ? std::min(cost, 1.0) : -1.0};
}

// The initialiser is run for its effect of adding the kind during static initialisation; the value
// itself is not read here.
[[maybe_unused]] bool const kvAssetKindRegistered = kv::detail::addAssetKind({.id = "nam",
                                                                              .name = "neural capture",
                                                                              .extensions = {".nam"},
                                                                              .decode = decodeCapture,
                                                                              .summarise = summariseCapture});

}  // namespace

// Asks little of the document: a missing or wrongly typed part costs 0 instead of causing a
// refusal. The level test bounds the recursion.
double costOf(json const& network, int level) {
    if (level > 3 || !network.is_object()) return 0.0;
    json const* architecture = jsonRead::find(network, "architecture");
    if (architecture == nullptr || !architecture->is_string()) return 0.0;
    std::string const& name = architecture->get_ref<std::string const&>();
    // For 1000 weights this gives 0.00025 for Linear, 0.004 for LSTM and 0.002 for the rest.
    double const perWeight = name == "Linear" ? 2.5e-7 : name == "LSTM" ? 4e-6 : 2e-6;
    json const* weights = jsonRead::find(network, "weights");
    double cost =
        weights != nullptr && weights->is_array() ? perWeight * static_cast<double>(weights->size()) : 0.0;
    json const* config = jsonRead::find(network, "config");
    if (config != nullptr && config->is_object()) {
        if (json const* condition = jsonRead::find(*config, "condition_dsp"))
            cost += costOf(*condition, level + 1);
        if (json const* models = jsonRead::find(*config, "models"); models != nullptr && models->is_array())
            for (json const& model : *models) cost += costOf(model, level + 1);
        json const* submodels = jsonRead::find(*config, "submodels");
        if (submodels != nullptr && submodels->is_array() && !submodels->empty()) {
            // Only the last submodel is counted, whereas the entries of models are summed.
            json const* model = jsonRead::find(submodels->back(), "model");
            if (model != nullptr) cost += costOf(*model, level + 1);
        }
    }
    return cost;
}

Decoded decodeCapture(std::span<std::byte const> bytes, DecodeContext const&) {
    Decoded result;
    try {
        try {
            result.asset = decode(bytes);
        } catch (Refusal const& refusal) {
            result.error = refusal.text();
        } catch (std::bad_alloc const&) {
            result.error = outOfMemory;
        } catch (...) {
            // Takes in what is not a Refusal, such as the runtime_error that readerFailed throws
            // in the network checks.
            result.error = unreadable;
        }
    } catch (...) {
        // Building the message itself failed; this one needs no allocation.
        result.asset.reset();
        result.error = "Too large.";
    }
    return result;
}

std::optional<AssetSummary> summariseCapture(std::span<std::byte const> bytes) {
    try {
        return summarise(bytes);
    } catch (...) {
        // A refusal and a lack of memory both end here as no summary, without a reason.
        return std::nullopt;
    }
}

}  // namespace kv::capture
