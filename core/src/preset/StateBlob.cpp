#include "kv/preset/StateBlob.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/Utf8.h"
#include "kv/registry/ModuleRegistry.h"
#include "kv/session/Limits.h"

namespace kv::preset {
namespace {

constexpr std::array<std::uint8_t, 4> magic{'K', 'V', 'B', 'L'};
constexpr std::uint8_t blobVersion = 1;
constexpr std::size_t headerSize = magic.size() + 1;

char const* const damaged = "the saved state is damaged";
char const* const slotsKey = "automationSlots";

/// The slot values of a decoded preset: up to 64 numbers, each held to 0..1; none when
/// the member is missing or holds anything else.
std::vector<float> automationSlotsOf(json const& preset) {
    auto const found = preset.find(slotsKey);
    if (found == preset.end() || !found->is_array() || found->size() > maxAutomationSlots) return {};
    std::vector<float> values;
    values.reserve(found->size());
    for (json const& value : *found) {
        if (!value.is_number()) return {};
        double const number = value.get<double>();
        values.push_back(number > 0.0 ? static_cast<float>(std::min(number, 1.0)) : 0.0f);
    }
    return values;
}

}  // namespace

std::vector<std::uint8_t> encodeState(json const& session, ModuleRegistry const& registry,
                                      std::span<float const> automationSlots) {
    // The preset wraps the session one level deeper; a deeper session could never be
    // read back, and copying it could exhaust the stack.
    if (!isNestedWithin(session, maxJsonDepth - 1)) return {};
    json preset = make(Kind::session, Meta{}, session, registry, {});
    if (!automationSlots.empty()) {
        json& values = preset[slotsKey] = json::array();
        for (float const value : automationSlots.first(std::min(automationSlots.size(), maxAutomationSlots)))
            values.push_back(value);
    }
    std::vector<std::uint8_t> blob(magic.begin(), magic.end());
    blob.push_back(blobVersion);
    json::to_cbor(preset, blob);
    return blob;
}

ReadResult decodeState(std::span<std::uint8_t const> blob, ModuleRegistry const& registry,
                       Migrations const& migrations, Trailing trailing) {
    if (blob.size() < headerSize || !std::equal(magic.begin(), magic.end(), blob.begin()))
        return ReadResult::failure("this is not a saved Korvel state");
    if (blob[magic.size()] != blobVersion)
        return ReadResult::failure("this state was saved by a newer version of Korvel");

    // Read before anything is built: a session's text form is held to the same size.
    if (blob.size() - headerSize > session::maxBytes)
        return ReadResult::failure("the saved state is too large");
    auto const cbor = blob.subspan(headerSize);
    bool const strict = trailing == Trailing::refuse;
    try {
        // Nesting past the shared limit (64 levels) is refused while decoding, before the
        // decoder's own recursion or any later walk of the value could go deeper.
        std::optional<json> preset = parseCbor(cbor, strict);
        if (!preset) return ReadResult::failure(damaged);

        std::vector<float> slots = preset->is_object() ? automationSlotsOf(*preset) : std::vector<float>{};
        ReadResult result = read(std::move(*preset), registry, migrations);
        if (result && result.read->kind != Kind::session)
            return ReadResult::failure("the saved state holds no session");
        if (result) result.read->automationSlots = std::move(slots);
        return result;
    } catch (std::exception const&) {
        return ReadResult::failure(damaged);
    }
}

}  // namespace kv::preset
