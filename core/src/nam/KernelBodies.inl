// The kernels of one instruction set. Kernels.cpp includes this file once per set, each
// time inside a namespace of its own within an unnamed one, with KV_NAM_TARGET set to the
// set's function attribute (KV_NAM_AVX2 defined for the wide sets, and KV_NAM_AVX512 for
// the widest). Every function
// here thus has internal linkage: no instantiation compiled for AVX2 can be merged by
// the linker with its baseline twin and then run on a processor without AVX2.
//
// No includes here: Kernels.cpp includes what this file uses, outside the namespaces.

/// One float per "vector": the rows left over after the wide vectors.
struct Scalar {
    using T = float;
    static constexpr int lanes = 1;
    static KV_NAM_TARGET T load(float const* p) noexcept { return *p; }
    static KV_NAM_TARGET void store(float* p, T v) noexcept { *p = v; }
    static KV_NAM_TARGET T broadcast(float x) noexcept { return x; }
    static KV_NAM_TARGET T zero() noexcept { return 0.0f; }
    static KV_NAM_TARGET T add(T a, T b) noexcept { return a + b; }
    static KV_NAM_TARGET T mul(T a, T b) noexcept { return a * b; }
    static KV_NAM_TARGET T div(T a, T b) noexcept { return a / b; }
    static KV_NAM_TARGET T abs(T a) noexcept { return std::fabs(a); }
    static KV_NAM_TARGET T mulAdd(T a, T b, T c) noexcept { return a * b + c; }
};

struct Sse {
    using T = __m128;
    static constexpr int lanes = 4;
    static KV_NAM_TARGET T load(float const* p) noexcept { return _mm_loadu_ps(p); }
    static KV_NAM_TARGET void store(float* p, T v) noexcept { _mm_storeu_ps(p, v); }
    static KV_NAM_TARGET T broadcast(float x) noexcept { return _mm_set1_ps(x); }
    static KV_NAM_TARGET T zero() noexcept { return _mm_setzero_ps(); }
    static KV_NAM_TARGET T add(T a, T b) noexcept { return _mm_add_ps(a, b); }
    static KV_NAM_TARGET T mul(T a, T b) noexcept { return _mm_mul_ps(a, b); }
    static KV_NAM_TARGET T div(T a, T b) noexcept { return _mm_div_ps(a, b); }
    static KV_NAM_TARGET T abs(T a) noexcept { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static KV_NAM_TARGET T mulAdd(T a, T b, T c) noexcept { return _mm_add_ps(_mm_mul_ps(a, b), c); }
};

#ifdef KV_NAM_AVX2
struct Avx {
    using T = __m256;
    static constexpr int lanes = 8;
    static KV_NAM_TARGET T load(float const* p) noexcept { return _mm256_loadu_ps(p); }
    static KV_NAM_TARGET void store(float* p, T v) noexcept { _mm256_storeu_ps(p, v); }
    static KV_NAM_TARGET T broadcast(float x) noexcept { return _mm256_set1_ps(x); }
    static KV_NAM_TARGET T zero() noexcept { return _mm256_setzero_ps(); }
    static KV_NAM_TARGET T add(T a, T b) noexcept { return _mm256_add_ps(a, b); }
    static KV_NAM_TARGET T mul(T a, T b) noexcept { return _mm256_mul_ps(a, b); }
    static KV_NAM_TARGET T div(T a, T b) noexcept { return _mm256_div_ps(a, b); }
    static KV_NAM_TARGET T abs(T a) noexcept { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static KV_NAM_TARGET T mulAdd(T a, T b, T c) noexcept { return _mm256_add_ps(_mm256_mul_ps(a, b), c); }
};
#endif

#ifdef KV_NAM_AVX512
struct Avx512 {
    using T = __m512;
    static constexpr int lanes = 16;
    static KV_NAM_TARGET T load(float const* p) noexcept { return _mm512_loadu_ps(p); }
    static KV_NAM_TARGET void store(float* p, T v) noexcept { _mm512_storeu_ps(p, v); }
    static KV_NAM_TARGET T broadcast(float x) noexcept { return _mm512_set1_ps(x); }
    static KV_NAM_TARGET T zero() noexcept { return _mm512_setzero_ps(); }
    static KV_NAM_TARGET T add(T a, T b) noexcept { return _mm512_add_ps(a, b); }
    static KV_NAM_TARGET T mul(T a, T b) noexcept { return _mm512_mul_ps(a, b); }
    static KV_NAM_TARGET T div(T a, T b) noexcept { return _mm512_div_ps(a, b); }
    static KV_NAM_TARGET T abs(T a) noexcept { return _mm512_abs_ps(a); }
    static KV_NAM_TARGET T mulAdd(T a, T b, T c) noexcept { return _mm512_add_ps(_mm512_mul_ps(a, b), c); }
};
/// The widest vector, for runs of values.
using Widest = Avx512;
#elif defined(KV_NAM_AVX2)
/// The widest vector, for runs of values.
using Widest = Avx;
#else
using Widest = Sse;
#endif

// ---------------------------------------------------------------------------------------
// The fast tanh and sigmoid, in exactly the scalar formula's order of operations (no
// fused steps), so that every set and every lane gives the same bits.

template <class V>
KV_NAM_TARGET typename V::T fastTanhOf(typename V::T x) noexcept {
    using T = typename V::T;
    T const ax = V::abs(x);
    T const x2 = V::mul(x, x);
    T const a = V::broadcast(2.45550750702956f), b = V::broadcast(0.893229853513558f),
            c = V::broadcast(0.821226666969744f), d = V::broadcast(2.44506634652299f),
            e = V::broadcast(0.814642734961073f);
    T const numerator = V::mul(x, V::add(V::add(a, V::mul(a, ax)), V::mul(V::add(b, V::mul(c, ax)), x2)));
    T const denominator = V::add(d, V::mul(V::add(d, x2), V::abs(V::add(x, V::mul(V::mul(e, x), ax)))));
    return V::div(numerator, denominator);
}

template <class V>
KV_NAM_TARGET typename V::T fastSigmoidOf(typename V::T x) noexcept {
    typename V::T const half = V::broadcast(0.5f);
    return V::mul(half, V::add(fastTanhOf<V>(V::mul(half, x)), V::broadcast(1.0f)));
}

KV_NAM_TARGET void fastTanhAll(float* data, std::ptrdiff_t count) noexcept {
    using W = Widest;
    std::ptrdiff_t i = 0;
    for (; i + W::lanes <= count; i += W::lanes) W::store(data + i, fastTanhOf<W>(W::load(data + i)));
    for (; i < count; ++i) data[i] = fastTanhOf<Scalar>(data[i]);
}

KV_NAM_TARGET void fastTanhAndAdd(float* __restrict data, float* __restrict sum,
                                  std::ptrdiff_t count) noexcept {
    using W = Widest;
    std::ptrdiff_t i = 0;
    for (; i + W::lanes <= count; i += W::lanes) {
        W::T const a = fastTanhOf<W>(W::load(data + i));
        W::store(data + i, a);
        W::store(sum + i, W::add(W::load(sum + i), a));
    }
    for (; i < count; ++i) {
        float const a = fastTanhOf<Scalar>(data[i]);
        data[i] = a;
        sum[i] += a;
    }
}

// ---------------------------------------------------------------------------------------
// Affine steps. Rows are split into runs of up to eight vectors; each run takes F frames
// per pass, with F chosen so that the F x N accumulators fill about twelve registers
// while each weight vector is loaded once per pass.

struct AffineArgs {
    int rows;
    float* y;
    std::ptrdiff_t ldy;
    float const* bias;
    float const* addend;
    std::ptrdiff_t ldAdd;
    Term const* terms;
    int termCount;
};

constexpr int framesPerPass(int vectors) {
    return vectors == 1 ? 8 : vectors == 2 ? 6 : vectors == 3 ? 4 : vectors == 4 ? 3 : vectors <= 6 ? 2 : 1;
}

template <class V, int N, int F>
KV_NAM_TARGET void affinePass(AffineArgs const& a, int r0, int t) noexcept {
    using T = typename V::T;
    constexpr int L = V::lanes;
    T acc[F][N];
#pragma GCC unroll 8
    for (int f = 0; f < F; ++f)
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) acc[f][n] = V::zero();
    for (int i = 0; i < a.termCount; ++i) {
        Term const& s = a.terms[i];
        for (int k = 0; k < s.taps; ++k) {
            float const* x = s.x - (s.taps - 1 - k) * s.tapStride + t * s.ldx;
            float const* w = s.weights + static_cast<std::ptrdiff_t>(k) * s.cols * a.rows + r0;
            for (int j = 0; j < s.cols; ++j) {
                T column[N];
#pragma GCC unroll 8
                for (int n = 0; n < N; ++n)
                    column[n] = V::load(w + static_cast<std::ptrdiff_t>(j) * a.rows + n * L);
#pragma GCC unroll 8
                for (int f = 0; f < F; ++f) {
                    T const xb = V::broadcast(x[f * s.ldx + j]);
#pragma GCC unroll 8
                    for (int n = 0; n < N; ++n) acc[f][n] = V::mulAdd(column[n], xb, acc[f][n]);
                }
            }
        }
        // The bias after the products it belongs to.
        if (i == 0 && a.bias != nullptr) {
#pragma GCC unroll 8
            for (int n = 0; n < N; ++n) {
                T const b = V::load(a.bias + r0 + n * L);
#pragma GCC unroll 8
                for (int f = 0; f < F; ++f) acc[f][n] = V::add(acc[f][n], b);
            }
        }
    }
#pragma GCC unroll 8
    for (int f = 0; f < F; ++f) {
#pragma GCC unroll 8
        for (int n = 0; n < N; ++n) {
            T v = acc[f][n];
            if (a.addend != nullptr) v = V::add(V::load(a.addend + (t + f) * a.ldAdd + r0 + n * L), v);
            V::store(a.y + (t + f) * a.ldy + r0 + n * L, v);
        }
    }
}

template <class V, int N>
KV_NAM_TARGET void affineRun(AffineArgs const& a, int r0, int frames) noexcept {
    constexpr int F = framesPerPass(N);
    int t = 0;
    for (; t + F <= frames; t += F) affinePass<V, N, F>(a, r0, t);
    for (; t < frames; ++t) affinePass<V, N, 1>(a, r0, t);
}

/// Runs the rows from r0 on that fill whole vectors of V; returns the first row left.
template <class V>
KV_NAM_TARGET int affineRows(AffineArgs const& a, int r0, int frames) noexcept {
    constexpr int L = V::lanes;
    while (a.rows - r0 >= L) {
        int const vectors = std::min((a.rows - r0) / L, 8);
        switch (vectors) {
            case 1:
                affineRun<V, 1>(a, r0, frames);
                break;
            case 2:
                affineRun<V, 2>(a, r0, frames);
                break;
            case 3:
                affineRun<V, 3>(a, r0, frames);
                break;
            case 4:
                affineRun<V, 4>(a, r0, frames);
                break;
            case 5:
                affineRun<V, 5>(a, r0, frames);
                break;
            case 6:
                affineRun<V, 6>(a, r0, frames);
                break;
            case 7:
                affineRun<V, 7>(a, r0, frames);
                break;
            default:
                affineRun<V, 8>(a, r0, frames);
                break;
        }
        r0 += vectors * L;
    }
    return r0;
}

KV_NAM_TARGET void affine(int rows, float* y, std::ptrdiff_t ldy, float const* bias, float const* addend,
                          std::ptrdiff_t ldAdd, Term const* terms, int termCount, int frames) noexcept {
    AffineArgs const a{rows, y, ldy, bias, addend, ldAdd, terms, termCount};
    int r0 = 0;
#ifdef KV_NAM_AVX512
    r0 = affineRows<Avx512>(a, r0, frames);
#endif
#ifdef KV_NAM_AVX2
    r0 = affineRows<Avx>(a, r0, frames);
#endif
    r0 = affineRows<Sse>(a, r0, frames);
    affineRows<Scalar>(a, r0, frames);
}

// ---------------------------------------------------------------------------------------
// LSTM frame steps.

/// The gates one value at a time, from the finished gate inputs z.
KV_NAM_TARGET void lstmGates(float const* z, float* cell, float* hiddenOut, float* hiddenCopy, int h,
                             bool fast) noexcept {
    for (int r = 0; r < h; ++r) {
        float i, f, g, o;
        if (fast) {
            i = fastSigmoidOf<Scalar>(z[r]);
            f = fastSigmoidOf<Scalar>(z[h + r]);
            g = fastTanhOf<Scalar>(z[2 * h + r]);
            o = fastSigmoidOf<Scalar>(z[3 * h + r]);
        } else {
            i = sigmoid(z[r]);
            f = sigmoid(z[h + r]);
            g = std::tanh(z[2 * h + r]);
            o = sigmoid(z[3 * h + r]);
        }
        cell[r] = f * cell[r] + i * g;
        hiddenOut[r] = o * (fast ? fastTanhOf<Scalar>(cell[r]) : std::tanh(cell[r]));
        if (hiddenCopy != nullptr) hiddenCopy[r] = hiddenOut[r];
    }
}

constexpr int vectorsPerGatePass(int vectors) {
    return vectors <= 3 ? vectors : vectors % 2 == 0 ? 2 : vectors % 3 == 0 ? 3 : 1;
}

/// H known: the four gates of P vectors of hidden units at a time stay in registers from
/// the first product to the new hidden state.
template <class V, int H>
KV_NAM_TARGET void lstmFixed(LstmStep const& s) noexcept {
    using T = typename V::T;
    constexpr int L = V::lanes, U = H / L, P = vectorsPerGatePass(U), R = 4 * H;
    static_assert(H % L == 0 && U % P == 0);
    for (int u = 0; u < U; u += P) {
        T acc[4][P];
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g)
#pragma GCC unroll 4
            for (int p = 0; p < P; ++p) acc[g][p] = V::zero();
        float const* w = s.weights + u * L;
        for (int j = 0; j < s.cols; ++j, w += R) {
            T const xb = V::broadcast(s.input[j]);
#pragma GCC unroll 4
            for (int g = 0; g < 4; ++g)
#pragma GCC unroll 4
                for (int p = 0; p < P; ++p) acc[g][p] = V::mulAdd(V::load(w + g * H + p * L), xb, acc[g][p]);
        }
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g)
#pragma GCC unroll 4
            for (int p = 0; p < P; ++p) acc[g][p] = V::add(acc[g][p], V::load(s.bias + g * H + (u + p) * L));
        if (!s.fast) {
#pragma GCC unroll 4
            for (int g = 0; g < 4; ++g)
#pragma GCC unroll 4
                for (int p = 0; p < P; ++p) V::store(s.z + g * H + (u + p) * L, acc[g][p]);
            continue;
        }
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) {
            T const i = fastSigmoidOf<V>(acc[0][p]);
            T const f = fastSigmoidOf<V>(acc[1][p]);
            T const g = fastTanhOf<V>(acc[2][p]);
            T const o = fastSigmoidOf<V>(acc[3][p]);
            float* c = s.cell + (u + p) * L;
            T const cell = V::add(V::mul(f, V::load(c)), V::mul(i, g));
            V::store(c, cell);
            T const hidden = V::mul(o, fastTanhOf<V>(cell));
            V::store(s.hiddenOut + (u + p) * L, hidden);
            if (s.hiddenCopy != nullptr) V::store(s.hiddenCopy + (u + p) * L, hidden);
        }
    }
    // The exact gates have no vector form here; they are not what captures play.
    if (!s.fast) lstmGates(s.z, s.cell, s.hiddenOut, s.hiddenCopy, H, false);
}

/// The fast gates of one vector of hidden units from its finished products: the bias
/// last, as in every sum here.
template <class V, int H>
KV_NAM_TARGET void lstmFastGates(LstmStep const& s, typename V::T const (&acc)[4]) noexcept {
    using T = typename V::T;
    static_assert(H == V::lanes);
    T const i = fastSigmoidOf<V>(V::add(acc[0], V::load(s.bias)));
    T const f = fastSigmoidOf<V>(V::add(acc[1], V::load(s.bias + H)));
    T const g = fastTanhOf<V>(V::add(acc[2], V::load(s.bias + 2 * H)));
    T const o = fastSigmoidOf<V>(V::add(acc[3], V::load(s.bias + 3 * H)));
    T const cell = V::add(V::mul(f, V::load(s.cell)), V::mul(i, g));
    V::store(s.cell, cell);
    T const hidden = V::mul(o, fastTanhOf<V>(cell));
    V::store(s.hiddenOut, hidden);
    if (s.hiddenCopy != nullptr) V::store(s.hiddenCopy, hidden);
}

/// Two independent steps with fast gates and one vector of hidden units each (layer l + 1
/// on one frame, layer l on the next), their products interleaved column by column. One
/// step alone has only four sums, each a chain of dependent additions that keeps the
/// adders waiting; two give them twice the independent work. Each sum keeps its order.
template <class V, int H>
KV_NAM_TARGET void lstmFixedPair(LstmStep const& a, LstmStep const& b) noexcept {
    using T = typename V::T;
    constexpr int R = 4 * H;
    static_assert(H == V::lanes);
    T accA[4], accB[4];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) accA[g] = accB[g] = V::zero();
    float const* wa = a.weights;
    float const* wb = b.weights;
    int const common = std::min(a.cols, b.cols);
    int j = 0;
    for (; j < common; ++j, wa += R, wb += R) {
        T const xa = V::broadcast(a.input[j]);
        T const xb = V::broadcast(b.input[j]);
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) {
            accA[g] = V::mulAdd(V::load(wa + g * H), xa, accA[g]);
            accB[g] = V::mulAdd(V::load(wb + g * H), xb, accB[g]);
        }
    }
    for (int k = j; k < a.cols; ++k, wa += R) {
        T const xa = V::broadcast(a.input[k]);
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) accA[g] = V::mulAdd(V::load(wa + g * H), xa, accA[g]);
    }
    for (int k = j; k < b.cols; ++k, wb += R) {
        T const xb = V::broadcast(b.input[k]);
#pragma GCC unroll 4
        for (int g = 0; g < 4; ++g) accB[g] = V::mulAdd(V::load(wb + g * H), xb, accB[g]);
    }
    lstmFastGates<V, H>(a, accA);
    lstmFastGates<V, H>(b, accB);
}

KV_NAM_TARGET void lstmAny(LstmStep const& s) noexcept {
    Term const term{s.weights, s.input, 1, 0, s.cols, 1};
    affine(4 * s.hidden, s.z, 0, s.bias, nullptr, 0, &term, 1, 1);
    lstmGates(s.z, s.cell, s.hiddenOut, s.hiddenCopy, s.hidden, s.fast);
}

/// The whole block in one call, so that the step for the block's H is chosen once and
/// inlined into the frame loop. H = 0: any width.
///
/// The layers run as a wavefront: step s runs layer l on frame s - l. Layer l + 1 on
/// frame t and layer l on frame t + 1 both wait only for layer l's state of frame t, so
/// they can run side by side.
template <class V, int H>
KV_NAM_TARGET int lstmFramesOf(LstmFrames const& b) noexcept {
    int const first = b.current;
    int const last = b.layerCount - 1;
    std::ptrdiff_t const h = b.hidden;
    int const steps = b.frames > 0 ? b.frames + last : 0;
    for (int s = 0; s < steps; ++s) {
        auto const stepOf = [&](int l) {
            int const t = s - l;
            // Frame t reads one column and writes the other: the first frame reads `first`.
            int const current = first ^ (t & 1);
            LstmLayerState const& layer = b.layers[l];
            if (l == 0)
                for (int c = 0; c < layer.inputs; ++c) layer.columns[current][c] = b.input[c][t];
            // The new hidden state goes to the next frame's column and to what reads it
            // next: the layer above (one step later, on this frame), or the head.
            return LstmStep{.weights = layer.weights,
                            .bias = layer.bias,
                            .input = layer.columns[current],
                            .cols = layer.inputs + b.hidden,
                            .hidden = b.hidden,
                            .fast = b.fast,
                            .cell = layer.cell,
                            .hiddenOut = layer.columns[current ^ 1] + layer.inputs,
                            .hiddenCopy = l < last ? b.layers[l + 1].columns[current] : b.lastHidden + t * h,
                            .z = layer.z};
        };
        int const highest = std::min(last, s);
        for (int l = std::max(0, s - b.frames + 1); l <= highest; ++l) {
            if constexpr (H == V::lanes) {
                if (b.fast && l < highest) {
                    lstmFixedPair<V, H>(stepOf(l), stepOf(l + 1));
                    ++l;
                    continue;
                }
            }
            if constexpr (H > 0) {
                lstmFixed<V, H>(stepOf(l));
            } else {
                lstmAny(stepOf(l));
            }
        }
    }
    return first ^ (b.frames & 1);
}

KV_NAM_TARGET int lstmFrames(LstmFrames const& b) noexcept {
    switch (b.hidden) {
#ifdef KV_NAM_AVX512
        case 8:
            return lstmFramesOf<Avx, 8>(b);
        case 16:
            return lstmFramesOf<Avx512, 16>(b);
        case 24:
            return lstmFramesOf<Avx, 24>(b);
        case 32:
            return lstmFramesOf<Avx512, 32>(b);
#elif defined(KV_NAM_AVX2)
        case 8:
            return lstmFramesOf<Avx, 8>(b);
        case 16:
            return lstmFramesOf<Avx, 16>(b);
        case 24:
            return lstmFramesOf<Avx, 24>(b);
        case 32:
            return lstmFramesOf<Avx, 32>(b);
#else
        case 8:
            return lstmFramesOf<Sse, 8>(b);
        case 16:
            return lstmFramesOf<Sse, 16>(b);
        case 24:
            return lstmFramesOf<Sse, 24>(b);
        case 32:
            return lstmFramesOf<Sse, 32>(b);
#endif
        case 12:
            return lstmFramesOf<Sse, 12>(b);
        case 20:
            return lstmFramesOf<Sse, 20>(b);
        case 28:
            return lstmFramesOf<Sse, 28>(b);
        default:
            return lstmFramesOf<Scalar, 0>(b);
    }
}

// ---------------------------------------------------------------------------------------

KV_NAM_TARGET void fir(float* __restrict y, float const* __restrict x, float const* __restrict w, int taps,
                       int frames) noexcept {
#ifdef KV_NAM_AVX2
    // A wide vector of outputs at a time, its sums held in a register across every tap and
    // each kept in tap order, so the output is read and written once.
    using W = Widest;
    int t = 0;
    for (; t + W::lanes <= frames; t += W::lanes) {
        W::T acc = W::load(y + t);
        for (int m = 0; m < taps; ++m) acc = W::add(acc, W::mul(W::broadcast(w[m]), W::load(x + t + m)));
        W::store(y + t, acc);
    }
    for (; t < frames; ++t) {
        float acc = y[t];
        for (int m = 0; m < taps; ++m) acc += w[m] * x[t + m];
        y[t] = acc;
    }
#else
    // Tap by tap across the block: each output keeps its sum in tap order, and the inner
    // loop is a plain multiply-add over contiguous frames, which the compiler unrolls
    // better for narrow vectors than the register-held sums above.
    for (int m = 0; m < taps; ++m) {
        float const weight = w[m];
        float const* source = x + m;
        for (int t = 0; t < frames; ++t) y[t] += weight * source[t];
    }
#endif
}
