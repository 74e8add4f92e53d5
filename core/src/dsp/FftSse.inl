// Four-lane SSE traits for the FFT's inner loops (see FftKernels.inl). Included once for the
// baseline build and once with the AVX2 target attribute, where the same operations come
// out VEX-encoded.

struct Sse {
    using V = __m128;
    static constexpr std::uint64_t lanes = 4;

    KV_FFT_TARGET static V load(float const* p) noexcept { return _mm_loadu_ps(p); }
    KV_FFT_TARGET static void store(float* p, V v) noexcept { _mm_storeu_ps(p, v); }
    KV_FFT_TARGET static V broadcast(float x) noexcept { return _mm_set1_ps(x); }
    KV_FFT_TARGET static V reversed(V v) noexcept { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }
    KV_FFT_TARGET static V mulAdd(V a, V b, V c) noexcept { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    KV_FFT_TARGET static V mulSub(V a, V b, V c) noexcept { return _mm_sub_ps(_mm_mul_ps(a, b), c); }

    KV_FFT_TARGET static void storeTransposed(float* out, V y0, V y1, V y2, V y3) noexcept {
        _MM_TRANSPOSE4_PS(y0, y1, y2, y3);
        store(out, y0);
        store(out + 4, y1);
        store(out + 8, y2);
        store(out + 12, y3);
    }
    KV_FFT_TARGET static void deinterleave(float const* x, V& even, V& odd) noexcept {
        V const a = load(x), b = load(x + 4);
        even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
    KV_FFT_TARGET static void interleave(float* y, V re, V im) noexcept {
        store(y, _mm_unpacklo_ps(re, im));
        store(y + 4, _mm_unpackhi_ps(re, im));
    }
};
