#include "kv/preset/StateBlob.h"

#include <array>
#include <exception>
#include <string>

#include "kv/base/Json.h"
#include "kv/base/Utf8.h"
#include "kv/registry/ModuleRegistry.h"

namespace kv::preset {
namespace {

constexpr std::array<std::uint8_t, 4> magic{'K', 'V', 'B', 'L'};
constexpr std::uint8_t blobVersion = 1;
constexpr std::size_t headerSize = magic.size() + 1;

/// Far deeper than any session (about eight levels), far shallower than what would
/// exhaust the stack of the recursive decoder or of the code that later walks the value.
constexpr std::size_t maxDepth = 64;

char const* const damaged = "the saved state is damaged";

/// A first pass over the CBOR that builds nothing: it stops the decoder as soon as the
/// nesting passes maxDepth (before the decoder's own recursion can go deeper) or a text
/// is not UTF-8.
class Screen final : public nlohmann::json_sax<json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t& value) override { return isValidUtf8(value); }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth <= maxDepth; }
    bool key(string_t& value) override { return isValidUtf8(value); }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth <= maxDepth; }
    bool end_array() override { return --depth, true; }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override {
        return false;
    }

private:
    std::size_t depth = 0;
};

}  // namespace

std::vector<std::uint8_t> encodeState(json const& session, ModuleRegistry const& registry) {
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

    auto const cbor = blob.subspan(headerSize);
    bool const strict = trailing == Trailing::refuse;
    try {
        Screen screen;
        if (!json::sax_parse(cbor.begin(), cbor.end(), &screen, json::input_format_t::cbor, strict))
            return ReadResult::failure(damaged);
        json preset = json::from_cbor(cbor.begin(), cbor.end(), strict, /*allow_exceptions=*/false);
        if (preset.is_discarded()) return ReadResult::failure(damaged);

        ReadResult result = read(std::move(preset), registry, migrations);
        if (result && result.read->kind != Kind::session)
            return ReadResult::failure("the saved state holds no session");
        return result;
    } catch (std::exception const&) {
        return ReadResult::failure(damaged);
    }
}

}  // namespace kv::preset
