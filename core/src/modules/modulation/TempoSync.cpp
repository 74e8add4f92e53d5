/*
 * Turns a sync setting and the host's transport into a length in quarter notes, where 0 tells the
 * caller to run at its free rate instead.
 */
#include "kv/modules/modulation/TempoSync.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kv::modules::modulation {

namespace {
/// A signature field is usable when it is 1 or more as the signed number hosts send.
bool isSignatureField(std::uint32_t value) noexcept {
    return value >= 1 && value <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}
}  // namespace

bool hasTempo(Transport const& transport) noexcept {
    return transport.tempoBpm > 0.0 && std::isfinite(transport.tempoBpm);
}

double barQuarterNotes(Transport const& transport) noexcept {
    if (!isSignatureField(transport.numerator) || !isSignatureField(transport.denominator)) return 4.0;
    // 6/8 lasts 6 × 4 / 8 = 3 quarter notes.
    return static_cast<double>(transport.numerator) * 4.0 / static_cast<double>(transport.denominator);
}

double syncedQuarterNotes(float syncValue, Transport const& transport) noexcept {
    float const rounded = std::round(syncValue);
    // Written as a negated range so that NaN is refused as well, before the cast below turns the
    // value into an index.
    if (!(rounded >= 1.0f && rounded <= 9.0f) || !hasTempo(transport)) return 0.0;
    auto const index = static_cast<std::size_t>(rounded);
    return index == 1 ? barQuarterNotes(transport) : syncQuarterNotes[index];
}

}  // namespace kv::modules::modulation
