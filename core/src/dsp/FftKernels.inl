// The FFT's inner loops, written once over a traits type and compiled twice by Fft.cpp:
// once for SSE2 (every x86-64 processor) and once with every function marked for AVX2 +
// FMA (KV_FFT_TARGET, a per-function target attribute that GCC and Clang both honour).
// Nothing from the standard library is called in here, so no inline library function can
// be compiled with the wider instruction set and later picked by the linker for code that
// runs on an older processor.
//
// The including file defines KV_FFT_TARGET (empty, or the target attribute) and, in the
// enclosing namespace:
//   Wide, Narrow: traits with `V`, `lanes`, `load`, `store`, `broadcast`, `reversed`,
//   `mulAdd` (a·b + c), `mulSub` (a·b − c); Wide also `storeTransposed` (out[4j + r] =
//   y_r[j] for j < lanes), `deinterleave` and `interleave`, and when eight lanes wide
//   `pair` (a in the low half, b in the high) and `storeHalves` (the low half at one
//   address, the high half at another).

/// One radix-4 butterfly of the forward transform, then the twiddles: outputs
/// y_r = w^r · Σ_j x_j · e^(−2πijr/4).
template <typename S, typename T>
KV_FFT_TARGET inline void radix4(T ar, T ai, T br, T bi, T cr, T ci, T dr, T di, T w1r, T w1i, T w2r, T w2i,
                                 T w3r, T w3i, T& y0r, T& y0i, T& y1r, T& y1i, T& y2r, T& y2i, T& y3r,
                                 T& y3i) noexcept {
    T const apcR = ar + cr, apcI = ai + ci, amcR = ar - cr, amcI = ai - ci;
    T const bpdR = br + dr, bpdI = bi + di, bmdR = br - dr, bmdI = bi - di;
    y0r = apcR + bpdR;
    y0i = apcI + bpdI;
    T const x2r = apcR - bpdR, x2i = apcI - bpdI;
    T const x1r = amcR + bmdI, x1i = amcI - bmdR;  // (a − c) − i(b − d)
    T const x3r = amcR - bmdI, x3i = amcI + bmdR;  // (a − c) + i(b − d)
    y1r = S::mulSub(x1r, w1r, x1i * w1i);
    y1i = S::mulAdd(x1r, w1i, x1i * w1r);
    y2r = S::mulSub(x2r, w2r, x2i * w2i);
    y2i = S::mulAdd(x2r, w2i, x2i * w2r);
    y3r = S::mulSub(x3r, w3r, x3i * w3i);
    y3i = S::mulAdd(x3r, w3i, x3i * w3r);
}

/// Plain float arithmetic for the scalar tails, with the same operation order.
struct Scalar {
    KV_FFT_TARGET static float mulAdd(float a, float b, float c) noexcept { return a * b + c; }
    KV_FFT_TARGET static float mulSub(float a, float b, float c) noexcept { return a * b - c; }
};

/// The first radix-4 Stockham pass (one sub-sequence of n = 4m points): vectorised over
/// p, with a transpose to interleave the four outputs of each butterfly. With `packed`,
/// x is the real input signal and complex point j is (x[2j], x[2j + 1]), which saves the
/// separate packing pass of the forward real transform.
template <bool packed>
KV_FFT_TARGET void firstPass(float const* xr, float const* xi, float* yr, float* yi, std::uint64_t m,
                             float const* tw) noexcept {
    using S = Wide;
    using V = S::V;
    float const *w1r = tw, *w1i = tw + m, *w2r = tw + 2 * m, *w2i = tw + 3 * m, *w3r = tw + 4 * m,
                *w3i = tw + 5 * m;
    std::uint64_t p = 0;
    if (m % S::lanes == 0) {
        for (; p < m; p += S::lanes) {
            V ar, ai, br, bi, cr, ci, dr, di;
            if constexpr (packed) {
                S::deinterleave(xr + 2 * p, ar, ai);
                S::deinterleave(xr + 2 * (p + m), br, bi);
                S::deinterleave(xr + 2 * (p + 2 * m), cr, ci);
                S::deinterleave(xr + 2 * (p + 3 * m), dr, di);
            } else {
                ar = S::load(xr + p);
                ai = S::load(xi + p);
                br = S::load(xr + p + m);
                bi = S::load(xi + p + m);
                cr = S::load(xr + p + 2 * m);
                ci = S::load(xi + p + 2 * m);
                dr = S::load(xr + p + 3 * m);
                di = S::load(xi + p + 3 * m);
            }
            V y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
            radix4<S>(ar, ai, br, bi, cr, ci, dr, di, S::load(w1r + p), S::load(w1i + p), S::load(w2r + p),
                      S::load(w2i + p), S::load(w3r + p), S::load(w3i + p), y0r, y0i, y1r, y1i, y2r, y2i,
                      y3r, y3i);
            S::storeTransposed(yr + 4 * p, y0r, y1r, y2r, y3r);
            S::storeTransposed(yi + 4 * p, y0i, y1i, y2i, y3i);
        }
        return;
    }
    for (; p < m; ++p) {
        float ar, ai, br, bi, cr, ci, dr, di;
        if constexpr (packed) {
            ar = xr[2 * p], ai = xr[2 * p + 1];
            br = xr[2 * (p + m)], bi = xr[2 * (p + m) + 1];
            cr = xr[2 * (p + 2 * m)], ci = xr[2 * (p + 2 * m) + 1];
            dr = xr[2 * (p + 3 * m)], di = xr[2 * (p + 3 * m) + 1];
        } else {
            ar = xr[p], ai = xi[p], br = xr[p + m], bi = xi[p + m];
            cr = xr[p + 2 * m], ci = xi[p + 2 * m], dr = xr[p + 3 * m], di = xi[p + 3 * m];
        }
        radix4<Scalar>(ar, ai, br, bi, cr, ci, dr, di, w1r[p], w1i[p], w2r[p], w2i[p], w3r[p], w3i[p],
                       yr[4 * p], yi[4 * p], yr[4 * p + 1], yi[4 * p + 1], yr[4 * p + 2], yi[4 * p + 2],
                       yr[4 * p + 3], yi[4 * p + 3]);
    }
}

/// A radix-4 Stockham pass over s interleaved sub-sequences, s a multiple of the traits'
/// lanes: every butterfly of one p shares its twiddles, so the q loop runs all lanes at once.
template <typename S>
KV_FFT_TARGET void stridedPass(float const* xr, float const* xi, float* yr, float* yi, std::uint64_t m,
                               std::uint64_t s, float const* tw) noexcept {
    using V = typename S::V;
    for (std::uint64_t p = 0; p < m; ++p) {
        V const w1r = S::broadcast(tw[p]), w1i = S::broadcast(tw[m + p]);
        V const w2r = S::broadcast(tw[2 * m + p]), w2i = S::broadcast(tw[3 * m + p]);
        V const w3r = S::broadcast(tw[4 * m + p]), w3i = S::broadcast(tw[5 * m + p]);
        float const *ar = xr + s * p, *ai = xi + s * p;
        float const *br = ar + s * m, *bi = ai + s * m;
        float const *cr = br + s * m, *ci = bi + s * m;
        float const *dr = cr + s * m, *di = ci + s * m;
        float *o0r = yr + 4 * s * p, *o0i = yi + 4 * s * p;
        float *o1r = o0r + s, *o1i = o0i + s;
        float *o2r = o1r + s, *o2i = o1i + s;
        float *o3r = o2r + s, *o3i = o2i + s;
        for (std::uint64_t q = 0; q < s; q += S::lanes) {
            V y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
            radix4<S>(S::load(ar + q), S::load(ai + q), S::load(br + q), S::load(bi + q), S::load(cr + q),
                      S::load(ci + q), S::load(dr + q), S::load(di + q), w1r, w1i, w2r, w2i, w3r, w3i, y0r,
                      y0i, y1r, y1i, y2r, y2i, y3r, y3i);
            S::store(o0r + q, y0r);
            S::store(o0i + q, y0i);
            S::store(o1r + q, y1r);
            S::store(o1i + q, y1i);
            S::store(o2r + q, y2r);
            S::store(o2i + q, y2i);
            S::store(o3r + q, y3r);
            S::store(o3i + q, y3i);
        }
    }
}

/// stridedPass for s = lanes / 2 (the wide traits only): two values of p per step, one in
/// each half of the vectors with its own twiddles, so the pass runs at the full width.
template <typename S>
KV_FFT_TARGET void halfStridedPass(float const* xr, float const* xi, float* yr, float* yi, std::uint64_t m,
                                   float const* tw) noexcept {
    using V = typename S::V;
    constexpr std::uint64_t s = S::lanes / 2;
    for (std::uint64_t p = 0; p < m; p += 2) {
        V const w1r = S::pair(tw[p], tw[p + 1]), w1i = S::pair(tw[m + p], tw[m + p + 1]);
        V const w2r = S::pair(tw[2 * m + p], tw[2 * m + p + 1]), w2i = S::pair(tw[3 * m + p], tw[3 * m + p + 1]);
        V const w3r = S::pair(tw[4 * m + p], tw[4 * m + p + 1]), w3i = S::pair(tw[5 * m + p], tw[5 * m + p + 1]);
        float const *ar = xr + s * p, *ai = xi + s * p;
        float const *br = ar + s * m, *bi = ai + s * m;
        float const *cr = br + s * m, *ci = bi + s * m;
        float const *dr = cr + s * m, *di = ci + s * m;
        V y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
        radix4<S>(S::load(ar), S::load(ai), S::load(br), S::load(bi), S::load(cr), S::load(ci), S::load(dr),
                  S::load(di), w1r, w1i, w2r, w2i, w3r, w3i, y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i);
        // p's four outputs start at 4sp, p + 1's four at 4s(p + 1).
        float *o0r = yr + 4 * s * p, *o0i = yi + 4 * s * p;
        S::storeHalves(o0r, o0r + 4 * s, y0r);
        S::storeHalves(o0i, o0i + 4 * s, y0i);
        S::storeHalves(o0r + s, o0r + 5 * s, y1r);
        S::storeHalves(o0i + s, o0i + 5 * s, y1i);
        S::storeHalves(o0r + 2 * s, o0r + 6 * s, y2r);
        S::storeHalves(o0i + 2 * s, o0i + 6 * s, y2i);
        S::storeHalves(o0r + 3 * s, o0r + 7 * s, y3r);
        S::storeHalves(o0i + 3 * s, o0i + 7 * s, y3i);
    }
}

/// The closing radix-2 pass: sub-sequences of length 2 need no twiddles.
KV_FFT_TARGET void radix2Pass(float const* xr, float const* xi, float* yr, float* yi,
                              std::uint64_t s) noexcept {
    using S = Wide;
    using V = S::V;
    std::uint64_t q = 0;
    for (; q + S::lanes <= s; q += S::lanes) {
        V const ar = S::load(xr + q), ai = S::load(xi + q), br = S::load(xr + q + s), bi = S::load(xi + q + s);
        S::store(yr + q, ar + br);
        S::store(yi + q, ai + bi);
        S::store(yr + q + s, ar - br);
        S::store(yi + q + s, ai - bi);
    }
    for (; q < s; ++q) {
        float const ar = xr[q], ai = xi[q], br = xr[q + s], bi = xi[q + s];
        yr[q] = ar + br;
        yi[q] = ai + bi;
        yr[q + s] = ar - br;
        yi[q + s] = ai - bi;
    }
}

/// Every pass of the complex transform on (re, im), ping-ponging with (otherRe, otherIm).
/// With `packed`, the first pass reads the interleaved real signal at `re` instead (and
/// `im` is unused). Returns true when the result ended in the other arrays.
template <bool packed>
KV_FFT_TARGET bool runPasses(Plan const& plan, float const* re, float const* im, float* workRe, float* workIm,
                             float* otherRe, float* otherIm) noexcept {
    // The first pass reads the caller's arrays (the input or the work arrays); every later
    // pass reads what the pass before it wrote.
    float const *xr = re, *xi = im;
    float *yr = otherRe, *yi = otherIm;
    float *nextR = workRe, *nextI = workIm;
    bool inOther = false;
    for (std::uint64_t i = 0; i < plan.count; ++i) {
        detail::FftPass const& pass = plan.passes[i];
        if (pass.radix == 2) {
            radix2Pass(xr, xi, yr, yi, pass.stride);
        } else {
            float const* tw = plan.twiddles + pass.twiddleOffset;
            if (pass.stride == 1) {
                if (packed && i == 0)
                    firstPass<true>(xr, xi, yr, yi, pass.quarter, tw);
                else
                    firstPass<false>(xr, xi, yr, yi, pass.quarter, tw);
            } else if (pass.stride % Wide::lanes == 0) {
                stridedPass<Wide>(xr, xi, yr, yi, pass.quarter, pass.stride, tw);
            } else if (Wide::lanes == 8 && 2 * pass.stride == Wide::lanes && pass.quarter % 2 == 0) {
                if constexpr (Wide::lanes == 8) halfStridedPass<Wide>(xr, xi, yr, yi, pass.quarter, tw);
            } else {
                stridedPass<Narrow>(xr, xi, yr, yi, pass.quarter, pass.stride, tw);
            }
        }
        inOther = !inOther;
        xr = yr;
        xi = yi;
        float* const spareR = nextR;
        float* const spareI = nextI;
        nextR = yr;
        nextI = yi;
        yr = spareR;
        yi = spareI;
    }
    return inOther;
}

/// Splits Z (the complex transform of the packed sequence, n points) into the real
/// spectrum's n + 1 bins. With C = Z[(n − k) mod n]: E = (Z + C*)/2 is the even samples'
/// spectrum and O = (Z − C*)/(2i) the odd ones'; X[k] = E + e^(−2πik/N)·O. Bins k and
/// n − k share Z, C and (up to sign) the twiddle, so each step makes both.
KV_FFT_TARGET void split(float const* zr, float const* zi, float* outR, float* outI, float const* c,
                         float const* s, std::uint64_t n) noexcept {
    using S = Wide;
    using V = S::V;
    float const dcR = zr[0], dcI = zi[0];
    V const halfV = S::broadcast(0.5f);
    std::uint64_t const quarter = n / 2;
    std::uint64_t k = 1;
    for (; k + S::lanes <= quarter; k += S::lanes) {
        std::uint64_t const mirror = n - k - (S::lanes - 1);
        V const Zr = S::load(zr + k), Zi = S::load(zi + k);
        V const Cr = S::reversed(S::load(zr + mirror)), Ci = S::reversed(S::load(zi + mirror));
        V const cv = S::load(c + k), sv = S::load(s + k);
        V const a = (Zi + Ci) * halfV;
        V const b = (Cr - Zr) * halfV;
        V const p = S::mulAdd(a, cv, b * sv), q = S::mulSub(b, cv, a * sv);
        V const e = (Zr + Cr) * halfV, d = (Zi - Ci) * halfV;
        S::store(outR + k, p + e);
        S::store(outI + k, q + d);
        S::store(outR + mirror, S::reversed(e - p));
        S::store(outI + mirror, S::reversed(q - d));
    }
    for (; k < n - k; ++k) {
        float const Zr = zr[k], Zi = zi[k], Cr = zr[n - k], Ci = zi[n - k];
        float const a = (Zi + Ci) * 0.5f;
        float const b = (Cr - Zr) * 0.5f;
        float const p = Scalar::mulAdd(a, c[k], b * s[k]), q = Scalar::mulSub(b, c[k], a * s[k]);
        float const e = (Zr + Cr) * 0.5f, d = (Zi - Ci) * 0.5f;
        outR[k] = p + e;
        outI[k] = q + d;
        outR[n - k] = e - p;
        outI[n - k] = q - d;
    }
    // The middle bin pairs with itself (cos = 0, sin = 1 there). DC and Nyquist are the sum
    // and difference of the even and odd sample sums, their imaginary parts exactly zero.
    outR[quarter] = zr[quarter];
    outI[quarter] = -zi[quarter];
    outR[0] = dcR + dcI;
    outI[0] = 0.0f;
    outR[n] = dcR - dcI;
    outI[n] = 0.0f;
}

/// The split run backwards (with the conjugate twiddle): merges bins k and n − k of a real
/// spectrum into point k and n − k of the packed sequence's spectrum.
KV_FFT_TARGET void merge(float const* xr, float const* xi, float* wr, float* wi, float const* c,
                         float const* s, std::uint64_t n) noexcept {
    using S = Wide;
    using V = S::V;
    V const halfV = S::broadcast(0.5f);
    std::uint64_t const quarter = n / 2;
    {
        // k = 0 pairs DC with Nyquist (cos = 1, sin = 0).
        float const Xr = xr[0], Xi = xi[0], Yr = xr[n], Yi = xi[n];
        float const h = (Xr - Yr) * 0.5f, a = (Xi + Yi) * 0.5f;
        wr[0] = (Xr + Yr) * 0.5f - a;
        wi[0] = h + (Xi - Yi) * 0.5f;
    }
    std::uint64_t k = 1;
    for (; k + S::lanes <= quarter; k += S::lanes) {
        std::uint64_t const mirror = n - k - (S::lanes - 1);
        V const Xr = S::load(xr + k), Xi = S::load(xi + k);
        V const Yr = S::reversed(S::load(xr + mirror)), Yi = S::reversed(S::load(xi + mirror));
        V const cv = S::load(c + k), sv = S::load(s + k);
        V const h = (Xr - Yr) * halfV;
        V const a = (Xi + Yi) * halfV;
        V const p = S::mulAdd(h, sv, a * cv), q = S::mulSub(h, cv, a * sv);
        V const e = (Xr + Yr) * halfV, d = (Xi - Yi) * halfV;
        S::store(wr + k, e - p);
        S::store(wi + k, q + d);
        S::store(wr + mirror, S::reversed(e + p));
        S::store(wi + mirror, S::reversed(q - d));
    }
    for (; k < n - k; ++k) {
        float const Xr = xr[k], Xi = xi[k], Yr = xr[n - k], Yi = xi[n - k];
        float const h = (Xr - Yr) * 0.5f, a = (Xi + Yi) * 0.5f;
        float const p = Scalar::mulAdd(h, s[k], a * c[k]), q = Scalar::mulSub(h, c[k], a * s[k]);
        float const e = (Xr + Yr) * 0.5f, d = (Xi - Yi) * 0.5f;
        wr[k] = e - p;
        wi[k] = q + d;
        wr[n - k] = e + p;
        wi[n - k] = q - d;
    }
    // The middle bin pairs with itself: cos = 0 and sin = 1 there.
    wr[quarter] = xr[quarter];
    wi[quarter] = -xi[quarter];
}

/// y[2k] = re[k]·scale, y[2k + 1] = im[k]·scale for k < n.
KV_FFT_TARGET void unpack(float const* re, float const* im, float* y, float scale, std::uint64_t n) noexcept {
    using S = Wide;
    using V = S::V;
    V const scaleV = S::broadcast(scale);
    std::uint64_t k = 0;
    for (; k + S::lanes <= n; k += S::lanes) S::interleave(y + 2 * k, S::load(re + k) * scaleV, S::load(im + k) * scaleV);
    for (; k < n; ++k) {
        y[2 * k] = re[k] * scale;
        y[2 * k + 1] = im[k] * scale;
    }
}

KV_FFT_TARGET void forward(Plan const& plan, float const* x, float* outR, float* outI, float* workRe,
                           float* workIm, float* otherRe, float* otherIm) noexcept {
    bool inOther = false;
    if (plan.passes[0].radix == 4) {
        inOther = runPasses<true>(plan, x, nullptr, workRe, workIm, otherRe, otherIm);
    } else {
        // Only the 4-point transform starts with a radix-2 pass, which reads split arrays.
        for (std::uint64_t k = 0; k < plan.half; ++k) {
            workRe[k] = x[2 * k];
            workIm[k] = x[2 * k + 1];
        }
        inOther = runPasses<false>(plan, workRe, workIm, workRe, workIm, otherRe, otherIm);
    }
    split(inOther ? otherRe : workRe, inOther ? otherIm : workIm, outR, outI, plan.cosFull, plan.sinFull,
          plan.half);
}

KV_FFT_TARGET void inverse(Plan const& plan, float const* re, float const* im, float* y, float* workRe,
                           float* workIm, float* otherRe, float* otherIm) noexcept {
    merge(re, im, workRe, workIm, plan.cosFull, plan.sinFull, plan.half);
    // The inverse is the forward transform with real and imaginary parts swapped on the way
    // in and out: swap(F(swap(x))) = F⁻¹(x), unscaled. Split arrays make the swap free.
    bool const inOther = runPasses<false>(plan, workIm, workRe, workIm, workRe, otherIm, otherRe);
    unpack(inOther ? otherRe : workRe, inOther ? otherIm : workIm, y, 2.0f / static_cast<float>(plan.size),
           plan.half);
}

KV_FFT_TARGET bool complexTransform(Plan const& plan, bool inverseSign, float* workRe, float* workIm,
                                    float* otherRe, float* otherIm) noexcept {
    return inverseSign ? runPasses<false>(plan, workIm, workRe, workIm, workRe, otherIm, otherRe)
                       : runPasses<false>(plan, workRe, workIm, workRe, workIm, otherRe, otherIm);
}
