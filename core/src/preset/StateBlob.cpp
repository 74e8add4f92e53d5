#include "kv/preset/StateBlob.h"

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

}  // namespace

std::vector<std::uint8_t> encodeState(json const& session, ModuleRegistry const& registry) {
    // The preset wraps the session one level deeper; a deeper session could never be
    // read back, and copying it could exhaust the stack.
    if (!isNestedWithin(session, maxJsonDepth - 1)) return {};
    json const preset = make(Kind::session, Meta{}, session, registry, {});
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

        ReadResult result = read(std::move(*preset), registry, migrations);
        if (result && result.read->kind != Kind::session)
            return ReadResult::failure("the saved state holds no session");
        return result;
    } catch (std::exception const&) {
        return ReadResult::failure(damaged);
    }
}

}  // namespace kv::preset
