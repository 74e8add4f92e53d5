#include "Kernels.h"

#include <Eigen/Core>

namespace kv::nam::detail {

namespace {

// Rows known at compile time: the accumulators of F frames stay in registers while every
// weight column is loaded once per F frames. F is chosen so that the accumulators fill
// about eight SSE registers.
template <int R, int F>
void affineFixed(float* y, std::ptrdiff_t ldy, float const* bias, float const* addend, std::ptrdiff_t ldAdd,
                 Term const* terms, int termCount, int frames) noexcept {
    using Column = Eigen::Matrix<float, R, 1>;
    using ConstMap = Eigen::Map<Column const>;
    using Map = Eigen::Map<Column>;

    auto start = [&](Column& acc, int t) {
        if (addend != nullptr) {
            acc = ConstMap(addend + t * ldAdd);
            if (bias != nullptr) acc += ConstMap(bias);
        } else if (bias != nullptr) {
            acc = ConstMap(bias);
        } else {
            acc.setZero();
        }
    };

    int t = 0;
    for (; t + F <= frames; t += F) {
        Column acc[F];
        for (int f = 0; f < F; ++f) start(acc[f], t + f);
        for (int term = 0; term < termCount; ++term) {
            Term const& s = terms[term];
            for (int k = 0; k < s.taps; ++k) {
                float const* x = s.x - (s.taps - 1 - k) * s.tapStride + t * s.ldx;
                float const* w = s.weights + static_cast<std::ptrdiff_t>(k) * s.cols * R;
#pragma GCC unroll 4
                for (int j = 0; j < s.cols; ++j) {
                    // A copy, so that the column is loaded once for all F frames.
                    Column const column = ConstMap(w + j * R);
                    for (int f = 0; f < F; ++f) acc[f].noalias() += column * x[f * s.ldx + j];
                }
            }
        }
        for (int f = 0; f < F; ++f) Map(y + (t + f) * ldy) = acc[f];
    }
    for (; t < frames; ++t) {
        Column acc;
        start(acc, t);
        for (int term = 0; term < termCount; ++term) {
            Term const& s = terms[term];
            for (int k = 0; k < s.taps; ++k) {
                float const* x = s.x - (s.taps - 1 - k) * s.tapStride + t * s.ldx;
                float const* w = s.weights + static_cast<std::ptrdiff_t>(k) * s.cols * R;
                for (int j = 0; j < s.cols; ++j) acc.noalias() += ConstMap(w + j * R) * x[j];
            }
        }
        Map(y + t * ldy) = acc;
    }
}

// Any number of rows: the column is accumulated in place.
void affineAny(int rows, float* y, std::ptrdiff_t ldy, float const* bias, float const* addend, std::ptrdiff_t ldAdd,
               Term const* terms, int termCount, int frames) noexcept {
    using ConstMap = Eigen::Map<Eigen::VectorXf const>;
    for (int t = 0; t < frames; ++t) {
        Eigen::Map<Eigen::VectorXf> acc(y + t * ldy, rows);
        if (addend != nullptr) {
            if (addend != y) acc = ConstMap(addend + t * ldAdd, rows);
            if (bias != nullptr) acc += ConstMap(bias, rows);
        } else if (bias != nullptr) {
            acc = ConstMap(bias, rows);
        } else {
            acc.setZero();
        }
        for (int term = 0; term < termCount; ++term) {
            Term const& s = terms[term];
            for (int k = 0; k < s.taps; ++k) {
                float const* x = s.x - (s.taps - 1 - k) * s.tapStride + t * s.ldx;
                float const* w = s.weights + static_cast<std::ptrdiff_t>(k) * s.cols * rows;
                for (int j = 0; j < s.cols; ++j) acc.noalias() += ConstMap(w + j * rows, rows) * x[j];
            }
        }
    }
}

}  // namespace

void affine(int rows, float* y, std::ptrdiff_t ldy, float const* bias, float const* addend, std::ptrdiff_t ldAdd,
            Term const* terms, int termCount, int frames) noexcept {
    switch (rows) {
        case 1: return affineFixed<1, 4>(y, ldy, bias, addend, ldAdd, terms, termCount, frames);
        case 2: return affineFixed<2, 4>(y, ldy, bias, addend, ldAdd, terms, termCount, frames);
        case 3: return affineFixed<3, 4>(y, ldy, bias, addend, ldAdd, terms, termCount, frames);
        case 4: return affineFixed<4, 4>(y, ldy, bias, addend, ldAdd, terms, termCount, frames);
        case 6: return affineFixed<6, 4>(y, ldy, bias, addend, ldAdd, terms, termCount, frames);
        case 8: return affineFixed<8, 4>(y, ldy, bias, addend, ldAdd, terms, termCount, frames);
        case 12: return affineFixed<12, 2>(y, ldy, bias, addend, ldAdd, terms, termCount, frames);
        case 16: return affineFixed<16, 2>(y, ldy, bias, addend, ldAdd, terms, termCount, frames);
        case 24: return affineFixed<24, 1>(y, ldy, bias, addend, ldAdd, terms, termCount, frames);
        case 32: return affineFixed<32, 1>(y, ldy, bias, addend, ldAdd, terms, termCount, frames);
        default: return affineAny(rows, y, ldy, bias, addend, ldAdd, terms, termCount, frames);
    }
}

}  // namespace kv::nam::detail
