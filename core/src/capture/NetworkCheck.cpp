/*
 * Works out from a network's configuration how many weights it must hold and what it takes to run,
 * and refuses it when the weights do not match or a limit is passed. checkNetwork is the entry: it
 * reads the common fields, then hands over to the check for the architecture, which gives the
 * weight count in n, adds to the tally and returns the input and output widths. Containers and a
 * WaveNet's condition network come back into checkNetwork one level deeper. One Tally is passed by
 * reference through the whole tree, so its limits bind on the networks together.
 */
#include "kv/capture/NetworkCheck.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "kv/base/Json.h"
#include "kv/capture/CaptureFile.h"
#include "kv/capture/Refusal.h"
#include "kv/nam/LinearConfig.h"
#include "kv/nam/LstmConfig.h"
#include "kv/nam/Version.h"
#include "kv/nam/WaveNetConfig.h"

namespace kv::capture {

namespace {

constexpr std::uint64_t maxNetworks = 32;
constexpr int maxLevel = 3;
constexpr std::size_t maxListed = 16;
constexpr std::uint64_t maxNumbers = 2000000;
constexpr int maxLayerArrays = 64;
constexpr std::int64_t maxLayers = 1024;
constexpr int maxLstmLayers = 32;
constexpr int maxWidth = 1024;
constexpr int maxKernel = 4096;
constexpr int maxDilation = 1048576;
constexpr int maxGroups = 1024;
constexpr int maxResponse = 131072;
constexpr double maxScaledResponse = 4194304.0;
constexpr std::uint64_t maxMemory = 16000000;
constexpr std::uint64_t maxRows = 32768;
// Compared with (prewarm + 2048) * numbers in checkFigures. At the full 2000000 numbers that
// leaves 4e10 / 2000000 - 2048 = 17952 samples of prewarm.
constexpr double maxPrewarmWork = 4e10;

constexpr std::string_view tooManyNetworks = "it holds more networks than a capture may";
constexpr std::string_view tooManyNumbers = "it holds more numbers than a capture may";
constexpr std::string_view tooManyLayers = "its network has too many layers";
constexpr std::string_view tooWide = "its network is wider than a capture may be";
constexpr std::string_view tooFarBack = "its network looks too far back";
constexpr std::string_view tooLong = "its response is too long";
constexpr std::string_view tooMuchMemory = "its network needs more memory than a capture may take";
constexpr std::string_view tooSlowToSettle = "its network would take too long to get ready";

using u64 = std::uint64_t;

// A reader's own failure: the decoder reports it with its catch-all message.
[[noreturn]] void readerFailed(std::string const& error) {
    throw std::runtime_error(error);
}

// Bounding a size here, before it is multiplied, keeps the u64 products in the checks from
// wrapping. A size below 1 counts as malformed, one over the bound as too large.
void width(int value) {
    if (value < 1) refuseSizes();
    if (value > maxWidth) refuseTooLarge(tooWide);
}

void kernel(int value) {
    if (value < 1) refuseSizes();
    if (value > maxKernel) refuseTooLarge(tooFarBack);
}

void dilation(int value) {
    if (value < 1) refuseSizes();
    if (value > maxDilation) refuseTooLarge(tooFarBack);
}

// Because groups divides both widths, the weight counts that are later divided by it come out
// exact, and the lower bound keeps them from dividing by zero. Call it before such a division.
void grouping(int groups, int a, int b) {
    if (groups < 1 || groups > maxGroups || a % groups != 0 || b % groups != 0) refuseSizes();
}

// Run after each layer array as well as at the end of each network, so a long configuration is
// stopped soon after the running totals pass a limit.
void checkFigures(Tally const& tally) {
    if (tally.memory > maxMemory || tally.rows > maxRows) refuseTooLarge(tooMuchMemory);
    if ((tally.prewarm + 2048.0) * static_cast<double>(tally.numbers) > maxPrewarmWork)
        refuseTooLarge(tooSlowToSettle);
}

// A dense map's memory figure: one value per channel when it is depthwise.
u64 denseMemory(int groups, int in, int out) {
    return groups == in && groups == out ? static_cast<u64>(in)
                                         : static_cast<u64>(in) * static_cast<u64>(out);
}

bool slopesFit(nam::ActivationSpec const& activation, int count) {
    return !(activation.kind == nam::ActivationKind::prelu && activation.hasSlopeList &&
             activation.slopes.size() != static_cast<std::size_t>(count));
}

Shape checkLstm(Description const& description, Tally& tally, u64& n) {
    std::string error;
    auto const config = nam::parseLstmConfig(*description.config, &error);
    if (!config) readerFailed(error);
    int const layers = config->numLayers, hidden = config->hiddenSize, in = config->inputSize;
    if (layers < 1) refuseSizes();
    if (layers > maxLstmLayers) refuseTooLarge(tooManyLayers);
    for (int const value : {hidden, in, config->inChannels, config->outChannels}) width(value);
    if (in != config->inChannels) refuseSizes();
    u64 const h = static_cast<u64>(hidden), i = static_cast<u64>(in),
              o = static_cast<u64>(config->outChannels);
    // A layer needs hidden * (4 * (its input + hidden) + 6) weights, and layers after the first
    // take hidden as their input; the factor hidden is applied when n is set. With one layer,
    // input 1, hidden 16 and one output, x is 4 + 64 + 6 = 74 and n is 16 * 74 + 17 = 1201.
    u64 const x =
        layers == 1 ? 4 * i + 4 * h + 6 : (8 * h + 6) * static_cast<u64>(layers - 2) + 12 * h + 4 * i + 12;
    n = h * x + o * (h + 1);
    tally.prewarm += 0.5 * (description.rate > 0 ? description.rate : 48000.0);
    return {in, config->outChannels};
}

Shape checkLinear(Description const& description, Tally& tally, u64& n) {
    std::string error;
    auto const config = nam::parseLinearConfig(*description.config, &error);
    if (!config) readerFailed(error);
    int const taps = config->receptiveField, in = config->inChannels, out = config->outChannels;
    if (taps < 1) refuseSizes();
    if (taps > maxResponse) refuseTooLarge(tooLong);
    width(in);
    width(out);
    if (!(out == 1 || in == 1 || in == out)) refuseSizes();
    // The length is judged as if stretched to 384 kHz. At 8 kHz the factor is 48, so 87381 taps
    // pass and 87382 do not, although the plain limit is 131072.
    if (description.rate > 0 && std::max(384000.0 / description.rate, 1.0) * taps > maxScaledResponse)
        refuseTooLarge(tooLong);
    // Equal widths share a single filter and a single bias. With 1000 taps, 1 input, 2 outputs and
    // a bias, n is 2000 + 2 = 2002.
    u64 const filters = in == out ? 1 : static_cast<u64>(std::max(in, out));
    tally.memory += static_cast<u64>(taps) * (32 * static_cast<u64>(in) + 3 * filters);
    n = static_cast<u64>(taps) * filters + (config->bias ? (in == out ? 1 : static_cast<u64>(out)) : 0);
    return {in, out};
}

// Adds up the weights in n, which the caller starts at zero. Take 1 input, 2 channels, bottleneck
// 2, one ungated layer of kernel 3 with an ungrouped layer1x1, head size 1 and head kernel 1
// without bias, and nothing else active: 2 + 14 + 2 + 6 + 2 + 1 = 27.
Shape checkWaveNet(Description const& description, int level, Tally& tally, u64& n) {
    json const& raw = *description.config;
    // Slimmable layer arrays swap their networks while playing; refuse them unread.
    auto const layers = raw.find("layers");
    if (layers != raw.end() && layers->is_array()) {
        for (json const& array : *layers) {
            if (!array.is_object()) continue;
            auto const slimmable = array.find("slimmable");
            if (slimmable == array.end() || !slimmable->is_object()) continue;
            auto const method = slimmable->find("method");
            if (method != slimmable->end() && method->is_string() &&
                method->get<std::string>() == "slice_channels_uniform")
                refuseDropouts("a slimmable WaveNet, which swaps networks under a lock while it plays");
            refuse(std::string(unreadable));
        }
    }
    auto const condition = raw.find("condition_dsp");
    // Checked from the raw JSON before parseWaveNetConfig, which hands this network back as a
    // ready object, so its sizes are bounded by the time it is parsed. Its weights are counted in
    // its own call, not in n.
    if (condition != raw.end() && !condition->is_null()) checkNetwork(*condition, level + 1, tally);

    std::string error;
    auto const config = nam::parseWaveNetConfig(raw, description.rate, &error);
    if (!config) readerFailed(error);

    if (config->layerArrays.empty()) refuseSizes();
    if (config->layerArrays.size() > static_cast<std::size_t>(maxLayerArrays)) refuseTooLarge(tooManyLayers);
    int const in = config->inChannels;
    width(in);
    // w is the width of the signal that conditions the layers: the input itself, or the output of
    // the condition network when there is one.
    int w = in;
    if (config->conditionDsp) {
        if (config->conditionDsp->inputChannels() != in) refuseSizes();
        w = config->conditionDsp->outputChannels();
        width(w);
    }

    std::int64_t totalLayers = 0;
    nam::LayerArrayConfig const* previous = nullptr;
    for (nam::LayerArrayConfig const& array : config->layerArrays) {
        int const c = array.channels, b = array.bottleneck, h = array.headSize;
        width(c);
        width(b);
        width(h);
        if (array.head1x1Active) width(array.head1x1OutChannels);
        // The width each layer passes on to the head: the head1x1 output when that is active,
        // otherwise the bottleneck.
        int const p = array.head1x1Active ? array.head1x1OutChannels : b;
        if (array.inputSize != (previous == nullptr ? in : previous->channels)) refuseSizes();
        if (array.conditionSize != w) refuseSizes();
        // One array's head output goes on into the next array's head path, so the two widths have
        // to agree.
        if (previous != nullptr && previous->headSize != p) refuseSizes();
        if (!array.layer1x1Active && b != c) refuseSizes();
        std::size_t const count = array.dilations.size();
        if (count == 0 || array.kernelSizes.size() != count || array.activations.size() != count ||
            array.gatingModes.size() != count || array.secondaryActivations.size() != count)
            refuseSizes();
        totalLayers += static_cast<std::int64_t>(count);
        if (totalLayers > maxLayers) refuseTooLarge(tooManyLayers);

        u64 const C = static_cast<u64>(c), B = static_cast<u64>(b), P = static_cast<u64>(p),
                  W = static_cast<u64>(w);
        n += static_cast<u64>(array.inputSize) * C;
        tally.memory += static_cast<u64>(array.inputSize) * C;
        tally.rows += C;

        for (std::size_t l = 0; l < count; ++l) {
            int const k = array.kernelSizes[l], d = array.dilations[l];
            kernel(k);
            dilation(d);
            bool const gated = array.gatingModes[l] != nam::GatingMode::none;
            // A gated layer convolves to twice the bottleneck, one half for each activation, which
            // is why both slope lists are held to b and not to z.
            int const z = gated ? 2 * b : b;
            u64 const Z = static_cast<u64>(z), K = static_cast<u64>(k), D = static_cast<u64>(d);
            if (!slopesFit(array.activations[l], b)) refuseSizes();
            if (gated && !slopesFit(array.secondaryActivations[l], b)) refuseSizes();

            grouping(array.groupsInput, c, z);
            n += K * Z * C / static_cast<u64>(array.groupsInput) + Z;
            // The first term grows with the reach of the dilated kernel: kernel 3 at dilation 512
            // with 16 channels gives 2 * 16 * 512 * 2 = 32768. The reach itself, here 1024
            // samples, goes to prewarm.
            tally.memory += 2 * C * D * (K - 1) + K * (array.groupsInput == z && z == c ? C : Z * C);
            tally.prewarm += static_cast<double>(D * (K - 1));

            grouping(array.groupsInputMixin, w, z);
            n += W * Z / static_cast<u64>(array.groupsInputMixin);
            tally.memory += denseMemory(array.groupsInputMixin, w, z);
            tally.rows += 2 * Z;

            if (array.layer1x1Active) {
                grouping(array.layer1x1Groups, b, c);
                n += C * B / static_cast<u64>(array.layer1x1Groups) + C;
                tally.memory += array.layer1x1Groups == c && c == b ? B : C * B;
                tally.rows += C;
            }
            if (array.head1x1Active) {
                grouping(array.head1x1Groups, b, p);
                n += B * P / static_cast<u64>(array.head1x1Groups) + P;
                tally.memory += array.head1x1Groups == p && p == b ? B : B * P;
                tally.rows += P;
            }
            struct Modulation {
                nam::FilmConfig const& film;
                int d;
                // False when the stage that the film follows is switched off; the film then adds
                // no weights even if it is marked active.
                bool counts;
            };
            Modulation const films[] = {
                {array.convPreFilm, c, true},
                {array.convPostFilm, z, true},
                {array.inputMixinPreFilm, w, true},
                {array.inputMixinPostFilm, z, true},
                {array.activationPreFilm, z, true},
                {array.activationPostFilm, b, true},
                {array.layer1x1PostFilm, c, array.layer1x1Active},
                {array.head1x1PostFilm, p, array.head1x1Active},
            };
            for (Modulation const& m : films) {
                if (!m.film.active || !m.counts) continue;
                // A film with shift puts out two values per channel instead of one. With w 1, 16
                // channels and one group that is 32 outputs, and 32 + 32 = 64 weights.
                int const o = m.film.shift ? 2 * m.d : m.d;
                grouping(m.film.groups, w, o);
                u64 const O = static_cast<u64>(o);
                n += W * O / static_cast<u64>(m.film.groups) + O;
                tally.memory += denseMemory(m.film.groups, w, o);
                tally.rows += static_cast<u64>(m.d) + O;
            }
            tally.rows += Z + C + P;
        }

        kernel(array.headKernelSize);
        dilation(array.headDilation);
        u64 const HK = static_cast<u64>(array.headKernelSize), HD = static_cast<u64>(array.headDilation),
                  H = static_cast<u64>(h);
        n += HK * P * H + (array.headBias ? H : 0);
        tally.memory += HK * P * H + 2 * P * HD * (HK - 1);
        tally.prewarm += static_cast<double>(HD * (HK - 1));
        tally.rows += H + C + P;
        checkFigures(tally);
        previous = &array;
    }

    int outputs = previous->headSize;
    if (config->head) {
        nam::PostStackHeadConfig const& head = *config->head;
        if (head.kernelSizes.empty() ||
            totalLayers + static_cast<std::int64_t>(head.kernelSizes.size()) > maxLayers)
            refuseSizes();
        if (head.activation.kind == nam::ActivationKind::prelu && head.activation.hasSlopeList &&
            head.activation.slopes.empty())
            refuseSizes();
        int layerIn = previous->headSize;
        for (std::size_t i = 0; i < head.kernelSizes.size(); ++i) {
            // Only the last layer puts out the head's outChannels. From a head size of 16, with
            // channels 8 and 1 output, two kernels give layers of 16 to 8 and 8 to 1.
            int const layerOut = i + 1 == head.kernelSizes.size() ? head.outChannels : head.channels;
            width(layerOut);
            int const k = head.kernelSizes[i];
            kernel(k);
            u64 const K = static_cast<u64>(k), I = static_cast<u64>(layerIn), O = static_cast<u64>(layerOut);
            n += K * I * O + O;
            tally.memory += K * I * O + 2 * I * (K - 1);
            tally.rows += O;
            tally.prewarm += static_cast<double>(K - 1);
            layerIn = layerOut;
        }
        tally.rows += static_cast<u64>(previous->headSize);
        outputs = head.outChannels;
    }
    tally.prewarm += 1.0;
    n += 1;
    return {in, outputs};
}

}  // namespace

// Appends to into, or only checks when it is null. On failure into may already hold the numbers
// that came before the bad one.
bool readWeights(json const& weights, std::vector<float>* into) {
    if (into != nullptr) into->reserve(into->size() + weights.size());
    for (json const& weight : weights) {
        if (!weight.is_number()) return false;
        double const value = weight.get<double>();
        // A double beyond the float range must be caught before the narrowing cast below; the
        // negated test also stops NaN.
        if (!(std::fabs(value) <= static_cast<double>(FLT_MAX))) return false;
        if (into != nullptr) into->push_back(static_cast<float>(value));
    }
    return true;
}

// Without member each list element is itself a network; with it, the network sits under that name
// in the element. The returned list is never empty, which lets the caller use front and back
// directly.
std::vector<Shape> checkInner(json const& config, std::string_view list,
                              std::optional<std::string_view> member, int level, Tally& tally) {
    auto const found = config.find(list);
    if (found == config.end() || !found->is_array() || found->empty()) refuseLayout();
    if (found->size() > maxListed) refuseTooLarge(tooManyNetworks);
    std::vector<Shape> shapes;
    for (json const& element : *found) {
        if (!member) {
            shapes.push_back(checkNetwork(element, level + 1, tally));
            continue;
        }
        if (!element.is_object()) refuseLayout();
        auto const network = element.find(*member);
        if (network == element.end()) refuseLayout();
        shapes.push_back(checkNetwork(*network, level + 1, tally));
    }
    return shapes;
}

// The top network is level 0, so nesting goes at most four networks deep. Only the outermost call
// fills weights: the nested calls leave that argument out, so their numbers are checked but not
// collected.
Shape checkNetwork(json const& network, int level, Tally& tally, std::vector<float>* weights) {
    if (level > maxLevel || tally.networks + 1 > maxNetworks) refuseTooLarge(tooManyNetworks);
    ++tally.networks;

    Description const description = describe(network);

    if (!nam::isVersionSupported(description.version)) {
        auto const version = nam::parseVersion(description.version);
        if (!version) refuse("This capture's format version cannot be read.");
        if (*version < nam::earliestSupportedVersion)
            refuse("This capture is in an older format (" + shown(description.version) +
                   ") that is no longer read. Export it again from a current trainer.");
        refuse("This capture is in a newer format (" + shown(description.version) +
               ") than this version reads. Update the app to play it.");
    }

    u64 const m = description.weights->size();
    if (tally.numbers + m > maxNumbers) refuseTooLarge(tooManyNumbers);
    tally.numbers += m;

    if (!readWeights(*description.weights, weights)) refuse("This capture's numbers are damaged.");

    // Sequential and SlimmableContainer never change n, so such a network's own weights array has
    // to be empty to pass the comparison with m.
    u64 n = 0;
    Shape shape;
    std::string const& architecture = description.architecture;
    json const& config = *description.config;
    if (architecture == "LSTM") {
        shape = checkLstm(description, tally, n);
    } else if (architecture == "Linear") {
        shape = checkLinear(description, tally, n);
    } else if (architecture == "WaveNet") {
        shape = checkWaveNet(description, level, tally, n);
    } else if (architecture == "Sequential") {
        auto const shapes = checkInner(config, "models", std::nullopt, level, tally);
        for (std::size_t i = 1; i < shapes.size(); ++i)
            if (shapes[i].inputs != shapes[i - 1].outputs) refuseSizes();
        shape = {shapes.front().inputs, shapes.back().outputs};
    } else if (architecture == "SlimmableContainer") {
        auto const shapes = checkInner(config, "submodels", "model", level, tally);
        for (Shape const& submodel : shapes)
            if (submodel != Shape{1, 1}) refuseSizes();
        shape = {1, 1};
    } else if (architecture == "ConvNet") {
        refuseDropouts("a ConvNet, which takes memory while it plays");
    } else {
        refuse("This capture's kind of network ('" + shown(architecture) +
               "') is not one this version can play.");
    }

    if (m != n)
        refuse("This capture is damaged: it holds " + std::to_string(m) +
               " numbers where its network needs " + std::to_string(n) + ".");
    // The LSTM and Linear checks and the WaveNet's final head add to the tally without testing it,
    // so the totals are tested once more here.
    checkFigures(tally);
    return shape;
}

}  // namespace kv::capture
