/*
 * Builds a WaveNet from its configuration and weights, and runs audio through it block by block.
 * Construction checks that all sizes fit together while it consumes the weights in order;
 * allocation then sizes the histories and the shared scratch blocks for a maximum frame count.
 * Processing interleaves the input, obtains the condition, and runs the layer arrays in turn, each
 * passing on both a layer output and a head sum. The last array's head output is scaled and, if
 * there is a post-stack head, filtered further. Blocks are column-major: row r of frame t lies at
 * t * rows + r.
 */
#include "WaveNet.h"

#include "Activate.h"

#include <algorithm>
#include <climits>

namespace kv::nam::detail {

namespace {

// Runs while the base class is being initialized, before the constructor body can check anything,
// so the empty list must be refused here, ahead of back().
int outputsOf(WaveNetConfig const& config) {
    if (config.layerArrays.empty()) fail("a WaveNet has no layer arrays");
    return config.head ? config.head->outChannels : config.layerArrays.back().headSize;
}

// Only a PReLU with a list of slopes is tied to the channel count; one with a single shared slope
// fits any width.
void checkSlopes(ActivationSpec const& activation, int width) {
    if (activation.kind == ActivationKind::prelu && activation.hasSlopeList &&
        activation.slopes.size() != static_cast<std::size_t>(width))
        fail("a PReLU lists another number of slopes than its layer has channels");
}

// Counts at least one row, and multiplies as size_t so that the product is not formed in int.
std::size_t blockSize(int rows, int frames) {
    return static_cast<std::size_t>(std::max(rows, 1)) * static_cast<std::size_t>(frames);
}

}  // namespace

// The order of the load calls is the layout of the weights: per array the rechannel, then for each
// layer the convolution, mixin, 1x1 maps and active modulations, then the head rechannel; after
// the arrays come the post-stack head and the head scale. Moving or skipping a load shifts every
// weight after it.
WaveNet::WaveNet(WaveNetConfig&& config, WeightCursor& cursor, BuildChoices const& choices)
    : Dsp(config.inChannels, outputsOf(config)),
      kernels(choices.kernels),
      condition(std::move(config.conditionDsp)) {
    bool const fastTanh = choices.fastTanh;
    int const inChannels = config.inChannels;
    if (inChannels < 1 || outputChannels() < 1) fail("a WaveNet has a size below 1");
    if (condition) {
        if (condition->inputChannels() != inChannels) fail("the condition network's inputs differ from the WaveNet's");
        conditionWidth = condition->outputChannels();
    } else {
        conditionWidth = inChannels;
    }
    int const w = conditionWidth;

    // Adds up how many past frames the stages in series reach back, in 64 bits because each
    // product of kernel and dilation can be large.
    std::int64_t lookback = 0;
    arrays.resize(config.layerArrays.size());
    for (std::size_t a = 0; a < arrays.size(); ++a) {
        LayerArrayConfig const& c = config.layerArrays[a];
        LayerArray& array = arrays[a];
        array.channels = c.channels;
        array.bottleneck = c.bottleneck;
        array.layer1x1Active = c.layer1x1Active;
        array.head1x1Active = c.head1x1Active;
        // The rows each layer adds to the head sum: the head 1x1's outputs, or the activation's
        // own rows when there is no such map.
        array.headWidth = c.head1x1Active ? c.head1x1OutChannels : c.bottleneck;
        array.headSize = c.headSize;
        int const channels = c.channels, bottleneck = c.bottleneck, headWidth = array.headWidth;
        if (channels < 1 || bottleneck < 1 || headWidth < 1 || c.headSize < 1 || c.headKernelSize < 1 ||
            c.headDilation < 1)
            fail("a WaveNet layer array has a size below 1");
        // A gated layer doubles the bottleneck and a shifting modulation doubles again.
        if (std::max({channels, bottleneck, headWidth, w}) > INT_MAX / 4)
            fail("a WaveNet layer array is wider than any capture holds");
        // Each array's rechannel reads the previous array's layer output, and the first one reads
        // the network input.
        if (c.inputSize != (a == 0 ? inChannels : arrays[a - 1].channels))
            fail("a WaveNet layer array's input size does not match what feeds it");
        if (c.conditionSize != w) fail("a WaveNet layer array's condition size does not match the condition");
        // An array writes its head output straight into the next array's head sum, so both must
        // have the same number of rows.
        if (a > 0 && arrays[a - 1].headSize != headWidth)
            fail("a WaveNet layer array's head does not match the next array's head");
        if (!c.layer1x1Active && bottleneck != channels) fail("a WaveNet bottleneck needs the layer 1x1");
        // The dilations set the layer count. The other lists are indexed by layer below, and
        // processing takes the first layer without checking, so neither a short list nor an empty
        // array may pass.
        std::size_t const count = c.dilations.size();
        if (count == 0 || c.kernelSizes.size() != count || c.activations.size() != count ||
            c.gatingModes.size() != count || c.secondaryActivations.size() != count)
            fail("a WaveNet layer array's per-layer lists differ in length");
        if (c.layer1x1PostFilm.active && !c.layer1x1Active) fail("'layer1x1_post_film' is active without the layer 1x1");
        if (c.head1x1PostFilm.active && !c.head1x1Active) fail("'head1x1_post_film' is active without the head 1x1");

        array.rechannel.load(cursor, channels, c.inputSize, 1, 1, 1, false);
        array.layers.resize(count);
        int maxZ = bottleneck;
        for (std::size_t l = 0; l < count; ++l) {
            Layer& layer = array.layers[l];
            layer.kernelSize = c.kernelSizes[l];
            layer.dilation = c.dilations[l];
            layer.gating = c.gatingModes[l];
            if (layer.kernelSize < 1 || layer.dilation < 1) fail("a WaveNet layer has a size below 1");
            checkSlopes(c.activations[l], bottleneck);
            // The secondary activation runs only in gated or blended layers, so its slopes do not
            // matter elsewhere.
            if (layer.gating != GatingMode::none) checkSlopes(c.secondaryActivations[l], bottleneck);
            layer.activation = resolve(c.activations[l], fastTanh);
            layer.secondary = resolve(c.secondaryActivations[l], fastTanh);
            // Gated and blended layers need two halves from the convolution, one for each
            // activation: a bottleneck of 8 gives 16 rows.
            int const z = layer.gating == GatingMode::none ? bottleneck : 2 * bottleneck;
            maxZ = std::max(maxZ, z);

            layer.conv.load(cursor, z, channels, layer.kernelSize, layer.dilation, c.groupsInput, true);
            layer.mixin.load(cursor, z, w, 1, 1, c.groupsInputMixin, false);
            if (c.layer1x1Active) layer.layer1x1.load(cursor, channels, bottleneck, 1, 1, c.layer1x1Groups, true);
            if (c.head1x1Active) layer.head1x1.load(cursor, headWidth, bottleneck, 1, 1, c.head1x1Groups, true);
            // The entries must follow the order of FilmSlot, since its enumerators index the
            // resulting array. The same order decides how the modulation weights are read.
            FilmConfig const* films[8] = {&c.convPreFilm,        &c.convPostFilm,       &c.inputMixinPreFilm,
                                          &c.inputMixinPostFilm, &c.activationPreFilm,  &c.activationPostFilm,
                                          &c.layer1x1PostFilm,   &c.head1x1PostFilm};
            // Each width is the row count of the signal at that point. With 4 channels, a
            // bottleneck of 8, gating, a condition of 1 and no head 1x1, the widths are 4, 16, 1,
            // 16, 16, 8, 4 and 8.
            int const widths[8] = {channels, z, w, z, z, bottleneck, channels, headWidth};
            for (int f = 0; f < 8; ++f) {
                Film& film = layer.films[static_cast<std::size_t>(f)];
                film.active = films[f]->active;
                if (!film.active) continue;
                film.shift = films[f]->shift;
                film.width = widths[f];
                // A shifting modulation generates two values per row, the scales first and the
                // shifts after them, so 8 rows need 16 outputs.
                film.generator.load(cursor, film.shift ? 2 * film.width : film.width, w, 1, 1, films[f]->groups, true);
            }
            // The mixin can join the convolution's own step only when no modulation needs either
            // result, or the mixin's input, separately. Grouped maps take the separate path too.
            layer.fusedMixin = !layer.films[convPost].active && !layer.films[mixinPre].active &&
                               !layer.films[mixinPost].active && layer.conv.isUngrouped() &&
                               layer.mixin.isUngrouped();
            // A kernel of 3 with dilation 4 reads the current frame and those 4 and 8 frames back,
            // which adds 8.
            lookback += static_cast<std::int64_t>(layer.kernelSize - 1) * layer.dilation;
        }
        array.z = maxZ;
        array.headRechannel.load(cursor, c.headSize, headWidth, c.headKernelSize, c.headDilation, 1, c.headBias);
        lookback += static_cast<std::int64_t>(c.headKernelSize - 1) * c.headDilation;
    }

    if (config.head) {
        PostStackHeadConfig const& h = *config.head;
        int const last = arrays.back().headSize;
        if (h.kernelSizes.empty()) fail("a WaveNet's post-stack head has no layers");
        if (h.inChannels && *h.inChannels != last) fail("a WaveNet's post-stack head does not match the last array");
        if (h.activation.kind == ActivationKind::prelu && h.activation.hasSlopeList && h.activation.slopes.empty())
            fail("a PReLU in the post-stack head has no slopes");
        if (h.channels < 1 || h.outChannels < 1) fail("a WaveNet's post-stack head has a size below 1");
        headActivation = resolve(h.activation, fastTanh);
        head.resize(h.kernelSizes.size());
        int in = last;
        for (std::size_t i = 0; i < head.size(); ++i) {
            // The sizes chain from the last array's head size through the hidden channels to the
            // output count. With a single layer, the hidden channel count is not used.
            int const out = i + 1 == head.size() ? h.outChannels : h.channels;
            int const kernel = h.kernelSizes[i];
            if (kernel < 1) fail("a WaveNet's post-stack head has a size below 1");
            head[i].conv.load(cursor, out, in, kernel, 1, 1, true);
            lookback += kernel - 1;
            in = out;
        }
    }
    // The head scale is the final weight, so it must be read after every load above.
    headScale = cursor.next();

    // The one is the current frame. A single layer with kernel 3 and dilation 4 and a head kernel
    // of 1 gives 1 + 8 = 9.
    field = 1 + lookback;
    // The condition network must settle first, and its last settling frame is also the first of
    // this network's field. A condition prewarm of 5 and a field of 9 give 13.
    prewarm = condition ? condition->prewarmSamples() + field - 1 : field;
}

// All layers run one after another and share the scratch blocks, so each block takes the largest
// row count that any of its users needs. After this, processing works in buffers that already
// exist, for at most the given number of frames.
void WaveNet::allocate(int frames) {
    maxFrames = frames;
    int const in = inputChannels();
    int maxChannels = 1, maxZ = 1, maxB = 1, maxP = 1, maxFilm = 1, maxOut = std::max(1, outputChannels());
    for (LayerArray& array : arrays) {
        maxChannels = std::max(maxChannels, array.channels);
        maxZ = std::max(maxZ, array.z);
        maxB = std::max(maxB, array.bottleneck);
        maxP = std::max(maxP, array.headWidth);
        maxOut = std::max(maxOut, array.headSize);
        for (Layer& layer : array.layers) {
            // The window holds the past frames the convolution reads plus one block of new ones.
            layer.history.allocate(array.channels, layer.conv.lookback(), frames);
            // Uses the generator's rows rather than the modulation's width, since a shifting one
            // produces twice as many.
            for (Film const& film : layer.films)
                if (film.active) maxFilm = std::max(maxFilm, film.generator.rowCount());
        }
        array.headSum.allocate(array.headWidth, array.headRechannel.lookback(), frames);
    }
    for (HeadLayer& layer : head) {
        layer.history.allocate(layer.conv.colCount(), layer.conv.lookback(), frames);
        // The output block also receives the last head convolution's result, so it must fit the
        // head's rows as well as each array's head size.
        maxOut = std::max(maxOut, layer.conv.rowCount());
    }

    inputBlock.assign(blockSize(in, frames), 0.0f);
    if (condition) {
        // The condition network is given the same block size, because it is run on the same
        // frames.
        condition->reset(sampleRate(), frames);
        conditionBlock.assign(blockSize(conditionWidth, frames), 0.0f);
        conditionChannels.assign(static_cast<std::size_t>(conditionWidth), std::vector<float>(static_cast<std::size_t>(frames)));
        conditionPointers.clear();
        // The pointers refer to the channel vectors just assigned, so they have to be collected
        // again whenever those are replaced.
        for (auto& channel : conditionChannels) conditionPointers.push_back(channel.data());
    }
    zBlock.assign(blockSize(maxZ, frames), 0.0f);
    activationBlock.assign(blockSize(maxB, frames), 0.0f);
    secondaryBlock.assign(blockSize(maxB, frames), 0.0f);
    filmBlock.assign(blockSize(maxFilm, frames), 0.0f);
    mixBlock.assign(blockSize(conditionWidth, frames), 0.0f);
    mixBlock2.assign(blockSize(maxZ, frames), 0.0f);
    residualBlock.assign(blockSize(maxChannels, frames), 0.0f);
    headBlock.assign(blockSize(maxP, frames), 0.0f);
    arrayOutput.assign(blockSize(maxChannels, frames), 0.0f);
    xBlocks[0].assign(blockSize(maxChannels, frames), 0.0f);
    xBlocks[1].assign(blockSize(maxChannels, frames), 0.0f);
    outputBlock.assign(blockSize(maxOut, frames), 0.0f);
}

// Forgets past signal by clearing every history and resetting the condition network. The scratch
// blocks keep their contents, as processing writes them before reading them.
void WaveNet::restart() noexcept {
    for (LayerArray& array : arrays) {
        for (Layer& layer : array.layers) layer.history.clear();
        array.headSum.clear();
    }
    for (HeadLayer& layer : head) layer.history.clear();
    if (condition) condition->reset(sampleRate(), maxBlockFrames());
}

// Generates the factors from the current block's condition, then multiplies each value and
// optionally adds a shift: 2 with scale 0.5 and shift 1 becomes 2. A null source means in place.
// The condition pointer must already be set for this block, and each call overwrites the shared
// factor block.
void WaveNet::modulate(Film const& film, float* data, float const* source, int frames) noexcept {
    int const d = film.width;
    int const o = film.generator.rowCount();
    film.generator.apply(*kernels, filmBlock.data(), o, nullptr, 0, conditionData, conditionWidth, frames);
    float const* from = source != nullptr ? source : data;
    for (int t = 0; t < frames; ++t) {
        float const* scale = filmBlock.data() + static_cast<std::ptrdiff_t>(t) * o;
        float const* v = from + static_cast<std::ptrdiff_t>(t) * d;
        float* y = data + static_cast<std::ptrdiff_t>(t) * d;
        if (film.shift) {
            // The shifts follow the scales within the same column, d rows further on.
            float const* shift = scale + d;
            for (int r = 0; r < d; ++r) y[r] = v[r] * scale[r] + shift[r];
        } else {
            for (int r = 0; r < d; ++r) y[r] = v[r] * scale[r];
        }
    }
}

// Runs one layer on a block: convolution plus condition, activation, then the contributions to the
// next layer and to the head sum. The destination may be null when nothing reads the layer output.
// When the convolution has no pre-modulation, x must already be the history window's current
// block, because nothing copies it there.
void WaveNet::runLayer(LayerArray& array, Layer& layer, float const* x, float* destination, int frames) noexcept {
    int const channels = array.channels, bottleneck = array.bottleneck, w = conditionWidth;
    int const z = layer.gating == GatingMode::none ? bottleneck : 2 * bottleneck;
    std::ptrdiff_t const n = frames;

    // The convolution's input: the layer input, or its modulation, in the history window.
    float* h = layer.history.current();
    // Writes the modulated signal into the history but leaves x as it was, because the residual
    // connection below adds the unmodulated input.
    if (layer.films[convPre].active) modulate(layer.films[convPre], h, x, frames);

    float* zb = zBlock.data();
    if (layer.fusedMixin) {
        Term const mix = layer.mixin.term(conditionData, w);
        layer.conv.apply(*kernels, zb, z, nullptr, 0, h, channels, frames, &mix);
    } else {
        layer.conv.apply(*kernels, zb, z, nullptr, 0, h, channels, frames);
        if (layer.films[convPost].active) modulate(layer.films[convPost], zb, nullptr, frames);
        float const* mixInput = conditionData;
        if (layer.films[mixinPre].active) {
            // Goes to a separate block, because later layers and the modulation generators still
            // read the original condition.
            modulate(layer.films[mixinPre], mixBlock.data(), conditionData, frames);
            mixInput = mixBlock.data();
        }
        // This modulation applies to the mixin's output alone, so that output is computed apart
        // and added to the convolution afterwards.
        if (layer.films[mixinPost].active) {
            float* m = mixBlock2.data();
            layer.mixin.apply(*kernels, m, z, nullptr, 0, mixInput, w, frames);
            modulate(layer.films[mixinPost], m, nullptr, frames);
            for (std::ptrdiff_t i = 0; i < z * n; ++i) zb[i] += m[i];
        } else {
            // Passing the convolution's result as both base and target adds the mixin to it in
            // place.
            layer.mixin.apply(*kernels, zb, z, zb, z, mixInput, w, frames);
        }
    }
    if (layer.films[activationPre].active) modulate(layer.films[activationPre], zb, nullptr, frames);

    // The activation, `bottleneck` rows.
    float* a = zb;
    float* s = array.headSum.current();
    int const p = array.headWidth;
    // The plain layer activates and feeds the head sum in one pass.
    bool const addedToHead = layer.gating == GatingMode::none && !array.head1x1Active &&
                             !layer.films[activationPost].active;
    // Without a head 1x1 the head sum has exactly the bottleneck's rows, so the values line up one
    // to one. The activated values must also remain in zb, where the layer 1x1 below reads them.
    if (addedToHead) {
        activateAndAdd(*kernels, layer.activation, zb, s, bottleneck * n);
    } else if (layer.gating == GatingMode::none) {
        activate(*kernels, layer.activation, zb, bottleneck, frames, bottleneck);
    } else {
        float* top = activationBlock.data();
        float* alpha = secondaryBlock.data();
        for (std::ptrdiff_t t = 0; t < n; ++t) {
            // Splits each column in two: with a bottleneck of 2 and z of 4, frame 1 occupies
            // values 4 to 7, of which 4 and 5 go to top and 6 and 7 to alpha.
            std::copy(zb + t * z, zb + t * z + bottleneck, top + t * bottleneck);
            std::copy(zb + t * z + bottleneck, zb + (t + 1) * z, alpha + t * bottleneck);
        }
        activate(*kernels, layer.activation, top, bottleneck, frames, bottleneck);
        activate(*kernels, layer.secondary, alpha, bottleneck, frames, bottleneck);
        if (layer.gating == GatingMode::gated) {
            for (std::ptrdiff_t i = 0; i < bottleneck * n; ++i) top[i] = top[i] * alpha[i];
        } else {
            for (std::ptrdiff_t t = 0; t < n; ++t)
                for (int r = 0; r < bottleneck; ++r) {
                    std::ptrdiff_t const i = t * bottleneck + r;
                    // Mixes the activated value with the one before activation, which zb still
                    // holds because the activations ran on copies. An alpha of 0.25, an activated
                    // 0.8 and a raw 0.4 give 0.2 + 0.3 = 0.5.
                    top[i] = alpha[i] * top[i] + (1.0f - alpha[i]) * zb[t * z + r];
                }
        }
        a = top;
    }
    // Comes before both uses of the activation, so the layer output and the head sum see the
    // modulated values.
    if (layer.films[activationPost].active) modulate(layer.films[activationPost], a, nullptr, frames);

    // The layer output: its input plus the 1x1 of the activation.
    if (destination != nullptr) {
        // Without the 1x1 the layer passes its input on unchanged, and the activation reaches only
        // the head sum.
        if (!array.layer1x1Active) {
            std::copy(x, x + channels * n, destination);
        } else if (layer.films[layer1x1Post].active) {
            // The 1x1's result needs its own block here, so that the modulation does not also
            // scale the input added afterwards.
            float* r = residualBlock.data();
            layer.layer1x1.apply(*kernels, r, channels, nullptr, 0, a, bottleneck, frames);
            modulate(layer.films[layer1x1Post], r, nullptr, frames);
            for (std::ptrdiff_t i = 0; i < channels * n; ++i) destination[i] = x[i] + r[i];
        } else {
            // With x as the base, the residual addition happens within the 1x1's own step.
            layer.layer1x1.apply(*kernels, destination, channels, x, channels, a, bottleneck, frames);
        }
    }

    // The head sum, unless the activation fed it already.
    if (addedToHead) return;
    // The activation is added directly, as p equals the bottleneck when there is no head 1x1.
    if (!array.head1x1Active) {
        for (std::ptrdiff_t i = 0; i < p * n; ++i) s[i] += a[i];
    } else if (layer.films[head1x1Post].active) {
        // Modulated apart for the same reason as the layer 1x1: the sum already holds other
        // layers' contributions, which must not be scaled.
        float* hb = headBlock.data();
        layer.head1x1.apply(*kernels, hb, p, nullptr, 0, a, bottleneck, frames);
        modulate(layer.films[head1x1Post], hb, nullptr, frames);
        for (std::ptrdiff_t i = 0; i < p * n; ++i) s[i] += hb[i];
    } else {
        layer.head1x1.apply(*kernels, s, p, s, p, a, bottleneck, frames);
    }
}

// Expects the buffers from allocate and no more frames than they were sized for. The histories are
// opened first, filled and read during the pass, and advanced together at the end.
void WaveNet::processBlock(float const* const* input, float* const* output, int frames) noexcept {
    int const in = inputChannels(), out = outputChannels();
    std::ptrdiff_t const n = frames;
    // Turns separate channels into columns: with two channels, frame 3 of channel 1 lands at index
    // 7.
    for (std::ptrdiff_t t = 0; t < n; ++t)
        for (int c = 0; c < in; ++c) inputBlock[static_cast<std::size_t>(t * in + c)] = input[c][t];
    if (condition) {
        condition->process(input, conditionPointers.data(), frames);
        for (std::ptrdiff_t t = 0; t < n; ++t)
            for (int c = 0; c < conditionWidth; ++c)
                conditionBlock[static_cast<std::size_t>(t * conditionWidth + c)] =
                    conditionChannels[static_cast<std::size_t>(c)][static_cast<std::size_t>(t)];
        conditionData = conditionBlock.data();
    } else {
        // Without a condition network the input itself is the condition, which is why the
        // condition width then equals the input channels.
        conditionData = inputBlock.data();
    }

    // Room for this block in every history, before anything writes into them.
    for (LayerArray& array : arrays) {
        for (Layer& layer : array.layers) layer.history.begin(frames);
        array.headSum.begin(frames);
    }
    for (HeadLayer& layer : head) layer.history.begin(frames);

    float const* arrayInput = inputBlock.data();
    int inputRows = in;
    for (std::size_t a = 0; a < arrays.size(); ++a) {
        LayerArray& array = arrays[a];
        bool const lastArray = a + 1 == arrays.size();
        int const channels = array.channels;
        int scratch = 0;
        // Picks where a layer's input is written. Normally that is the layer's own history, which
        // saves a copy. A layer with a pre-modulation gets a scratch block instead, and the two
        // alternate so that the input and the output of one layer never share a block.
        auto inputOf = [&](Layer& layer) -> float* {
            if (!layer.films[convPre].active) return layer.history.current();
            scratch ^= 1;
            return xBlocks[scratch].data();
        };

        float* x = inputOf(array.layers.front());
        array.rechannel.apply(*kernels, x, channels, nullptr, 0, arrayInput, inputRows, frames);
        float* s = array.headSum.current();
        // Only the first array starts from zero. Each later sum already holds the previous array's
        // head output, written there by the head rechannel below, and clearing it would lose that.
        if (a == 0) std::fill(s, s + array.headWidth * n, 0.0f);

        for (std::size_t l = 0; l < array.layers.size(); ++l) {
            float* destination = nullptr;
            if (l + 1 < array.layers.size()) {
                destination = inputOf(array.layers[l + 1]);
            } else if (!lastArray) {
                destination = arrayOutput.data();
            }  // the last array's last layer output feeds nothing
            runLayer(array, array.layers[l], x, destination, frames);
            // After the last array's last layer this is null, but the loop ends before it is read.
            x = destination;
        }

        float* headOut = lastArray ? outputBlock.data() : arrays[a + 1].headSum.current();
        // Runs once all layers have added to the sum. It also reads earlier frames of that sum,
        // which is why the sum is kept as a history.
        array.headRechannel.apply(*kernels, headOut, array.headSize, nullptr, 0, s, array.headWidth, frames);
        // The next rechannel reads this block before that array's own last layer writes to it
        // again, so one buffer serves all arrays.
        arrayInput = arrayOutput.data();
        inputRows = channels;
    }

    float* y = outputBlock.data();
    int rows = arrays.back().headSize;
    if (head.empty()) {
        for (std::ptrdiff_t t = 0; t < n; ++t)
            for (int c = 0; c < out; ++c) output[c][t] = headScale * y[t * rows + c];
    } else {
        float* w0 = head.front().history.current();
        // The scaled and activated signal is written into the first head layer's history, so what
        // the convolution later reads back as past frames has been through the same steps.
        for (std::ptrdiff_t i = 0; i < rows * n; ++i) w0[i] = headScale * y[i];
        activate(*kernels, headActivation, w0, rows, frames, rows);
        for (std::size_t i = 0; i < head.size(); ++i) {
            HeadLayer& layer = head[i];
            int const outRows = layer.conv.rowCount();
            bool const last = i + 1 == head.size();
            // The last convolution can overwrite the output block, because its earlier contents
            // were copied into the first head history above.
            float* next = last ? y : head[i + 1].history.current();
            layer.conv.apply(*kernels, next, outRows, nullptr, 0, layer.history.current(), rows, frames);
            // The activation sits between convolutions, so the last result stays linear.
            if (!last) activate(*kernels, headActivation, next, outRows, frames, outRows);
            rows = outRows;
        }
        for (std::ptrdiff_t t = 0; t < n; ++t)
            for (int c = 0; c < out; ++c) output[c][t] = y[t * rows + c];
    }

    // Advancing has to wait until every stage has run, since the stages find this block through
    // the current position of each history.
    for (LayerArray& array : arrays) {
        for (Layer& layer : array.layers) layer.history.advance(frames);
        array.headSum.advance(frames);
    }
    for (HeadLayer& layer : head) layer.history.advance(frames);
}

}  // namespace kv::nam::detail
