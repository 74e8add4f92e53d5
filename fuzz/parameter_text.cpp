// Links: plugin
// Texts a host user types for a parameter: any bytes give a value in 0..1 or none for
// every kind of slot, the text of a value reads back near that value, and a text reads
// the same with decimal commas or a typeset minus sign.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/plugin/Parameters.h"

KV_FUZZ_TARGET(parameter_text) {
    namespace parameters = kv::host::parameters;
    if (size == 0) return 0;
    std::size_t const slot = data[0] % parameters::count;
    auto const text = kv::fuzz::textOf(data + 1, size - 1);
    std::optional<float> const read = parameters::valueOf(slot, text);
    if (!read) return 0;
    float const value = *read;
    if (!(value >= 0.0f && value <= 1.0f)) std::abort();
    // The shown text rounds to a tenth of a dB or a whole percent.
    std::optional<float> const shown = parameters::valueOf(slot, parameters::textOf(slot, value));
    if (!shown) std::abort();
    float const again = *shown;
    if (!(std::fabs(again - value) <= 0.006f) && !parameters::isBoolean(slot)) std::abort();
    if (parameters::isBoolean(slot) && again != value) std::abort();
    // Read the same in every locale: a comma is a decimal point as a '.' is, and U+2212
    // a minus as '-' is.
    std::string commas(text);
    std::replace(commas.begin(), commas.end(), '.', ',');
    if (parameters::valueOf(slot, commas) != read) std::abort();
    if (std::size_t const minus = text.find('-'); minus != std::string_view::npos) {
        std::string typeset(text);
        typeset.replace(minus, 1, "\u2212");
        if (parameters::valueOf(slot, typeset) != read) std::abort();
    }
    return 0;
}
