#pragma once

namespace kv::modules {

/// An input sample as the modules take it: NaN and infinities become silence. A bad
/// sample from a broken source upstream is then one dropped sample, rather than a
/// non-finite output or a filter, envelope or average that stays poisoned. Any thread.
inline float finiteSample(float x) noexcept {
    // Asked as "not within range" so that NaN, which fails every comparison, is caught too.
    return x >= -3.4028235e38f && x <= 3.4028235e38f ? x : 0.0f;
}

}  // namespace kv::modules
