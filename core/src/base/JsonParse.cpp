#include "kv/base/JsonParse.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "kv/base/Json.h"
#include "kv/base/Utf8.h"

namespace kv {
namespace {

/// The library's own value builder behind a gate: an array or object past the depth
/// limit, or (when asked) a text that is not UTF-8, stops the parse before it is built.
class GatedBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    GatedBuilder(json& result, std::size_t maxDepth_, bool checkUtf8_)
        : builder(result, /*allow_exceptions=*/false), maxDepth(maxDepth_), checkUtf8(checkUtf8_) {}

    bool null() { return builder.null(); }
    bool boolean(bool value) { return builder.boolean(value); }
    bool number_integer(number_integer_t value) { return builder.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return builder.number_unsigned(value); }
    bool number_float(number_float_t value, string_t const& text) {
        return builder.number_float(value, text);
    }
    bool string(string_t& value) { return textOk(value) && builder.string(value); }
    bool binary(binary_t& value) { return builder.binary(value); }
    bool start_object(std::size_t size) { return ++depth <= maxDepth && builder.start_object(size); }
    bool key(string_t& value) { return textOk(value) && builder.key(value); }
    bool end_object() { return --depth, builder.end_object(); }
    bool start_array(std::size_t size) { return ++depth <= maxDepth && builder.start_array(size); }
    bool end_array() { return --depth, builder.end_array(); }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) { return false; }

private:
    bool textOk(string_t const& value) const { return !checkUtf8 || isValidUtf8(value); }

    nlohmann::detail::json_sax_dom_parser<json> builder;
    std::size_t depth = 0;
    std::size_t maxDepth;
    bool checkUtf8;
};

template <typename Parse>
std::optional<json> gatedParse(std::size_t maxDepth, bool checkUtf8, Parse&& parse) {
    try {
        json result;
        GatedBuilder builder(result, maxDepth, checkUtf8);
        if (!parse(builder) || result.is_discarded()) return std::nullopt;
        return result;
    } catch (std::exception const&) {
        // The library's assertions and size checks throw; a reader treats them as damage.
        return std::nullopt;
    }
}

}  // namespace

std::optional<json> parseJson(std::string_view text, std::size_t maxDepth) {
    return gatedParse(maxDepth, false, [&](GatedBuilder& builder) {
        return json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                               /*strict=*/true,
                               /*ignore_comments=*/false);
    });
}

json parseJsonOrDiscarded(std::string_view text, std::size_t maxDepth) {
    std::optional<json> value = parseJson(text, maxDepth);
    return value ? std::move(*value) : json(json::value_t::discarded);
}

std::optional<json> parseCbor(std::span<std::uint8_t const> bytes, bool strict, std::size_t maxDepth) {
    return gatedParse(maxDepth, true, [&](GatedBuilder& builder) {
        return json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::cbor, strict);
    });
}

bool isNestedWithin(json const& value, std::size_t maxDepth) noexcept {
    return extentOf(value, maxDepth, SIZE_MAX) != JsonExtent::tooDeep;
}

JsonExtent extentOf(json const& value, std::size_t maxDepth, std::size_t maxBytes) noexcept {
    try {
        // Each entry is a container and its own depth; scalars are counted, never pushed.
        std::vector<std::pair<json const*, std::size_t>> waiting;
        std::size_t bytes = 0;
        auto const count = [&](json const& item) {
            bytes += item.is_string() ? item.get_ref<std::string const&>().size() + 2 : 1;
        };
        count(value);
        if (value.is_structured()) waiting.emplace_back(&value, 1);
        while (!waiting.empty()) {
            auto const [container, depth] = waiting.back();
            waiting.pop_back();
            if (depth > maxDepth) return JsonExtent::tooDeep;
            if (container->is_object()) {
                for (auto const& [key, item] : container->get_ref<json::object_t const&>()) {
                    bytes += key.size() + 3;
                    count(item);
                    if (item.is_structured()) waiting.emplace_back(&item, depth + 1);
                }
            } else {
                for (json const& item : *container) {
                    count(item);
                    if (item.is_structured()) waiting.emplace_back(&item, depth + 1);
                }
            }
            if (bytes > maxBytes) return JsonExtent::tooLarge;
        }
        return bytes > maxBytes ? JsonExtent::tooLarge : JsonExtent::within;
    } catch (std::exception const&) {
        return JsonExtent::tooDeep;  // no room for the walk: certainly none for a copy either
    }
}

}  // namespace kv
