#pragma once

#include <xmmintrin.h>

namespace kv::dsp {

/// Four floats in one 128-bit SIMD value, with lane-wise arithmetic: what the oversampler
/// runs two channels and both polyphase paths on at once.
struct Float4Vector {
    __m128 value;

    Float4Vector() noexcept : value(_mm_setzero_ps()) {}
    explicit Float4Vector(__m128 v) noexcept : value(v) {}
    /// Lanes 0 to 3; the oversampler builds them from two lane pairs.
    Float4Vector(float lane0, float lane1, float lane2, float lane3) noexcept
        : value(_mm_setr_ps(lane0, lane1, lane2, lane3)) {}

    void store(float* four) const noexcept { _mm_storeu_ps(four, value); }

    friend Float4Vector operator+(Float4Vector a, Float4Vector b) noexcept {
        return Float4Vector(_mm_add_ps(a.value, b.value));
    }
    friend Float4Vector operator-(Float4Vector a, Float4Vector b) noexcept {
        return Float4Vector(_mm_sub_ps(a.value, b.value));
    }
    friend Float4Vector operator*(Float4Vector a, Float4Vector b) noexcept {
        return Float4Vector(_mm_mul_ps(a.value, b.value));
    }
};

/// Four plain floats with lane-by-lane arithmetic: the same results as `Float4Vector`
/// without SIMD.
struct Float4Scalar {
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};

    Float4Scalar() noexcept = default;
    Float4Scalar(float lane0, float lane1, float lane2, float lane3) noexcept
        : lanes{lane0, lane1, lane2, lane3} {}

    void store(float* four) const noexcept {
        for (int i = 0; i < 4; ++i) four[i] = lanes[i];
    }

    friend Float4Scalar operator+(Float4Scalar const& a, Float4Scalar const& b) noexcept {
        return {a.lanes[0] + b.lanes[0], a.lanes[1] + b.lanes[1], a.lanes[2] + b.lanes[2],
                a.lanes[3] + b.lanes[3]};
    }
    friend Float4Scalar operator-(Float4Scalar const& a, Float4Scalar const& b) noexcept {
        return {a.lanes[0] - b.lanes[0], a.lanes[1] - b.lanes[1], a.lanes[2] - b.lanes[2],
                a.lanes[3] - b.lanes[3]};
    }
    friend Float4Scalar operator*(Float4Scalar const& a, Float4Scalar const& b) noexcept {
        return {a.lanes[0] * b.lanes[0], a.lanes[1] * b.lanes[1], a.lanes[2] * b.lanes[2],
                a.lanes[3] * b.lanes[3]};
    }
};

}  // namespace kv::dsp
