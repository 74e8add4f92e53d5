#include "kv/base/JsonParse.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/base/Utf8.h"

namespace kv {
namespace {

/// Where a parse stands, for the count limits: one frame per open container, with the
/// key being read (objects) or the elements counted so far (arrays).
class CountGate {
public:
    explicit CountGate(std::span<JsonCountLimit const> limits_) : limits(limits_) {}

    bool active() const noexcept { return !limits.empty(); }
    std::string const& problem() const noexcept { return passed; }

    /// A value begins: it counts into the array that holds it. False when that array
    /// now holds more than its limit allows.
    bool value() {
        if (frames.empty() || !frames.back().array) return true;
        Frame& frame = frames.back();
        ++frame.count;
        if (frame.limit == nullptr || frame.count <= frame.limit->most) return true;
        JsonCountLimit const& limit = *frame.limit;
        std::string const* id = limit.named.empty() ? nullptr : &frames[limit.namedAt + 1].id;
        passed = id == nullptr || id->empty() ? limit.problem : limit.named + " '" + *id + "': " + limit.problem;
        return false;
    }
    /// The value that began is a text: an object's "id" is kept for naming it.
    void text(std::string const& value) {
        if (!frames.empty() && !frames.back().array && frames.back().key == "id") frames.back().id = value;
    }
    /// The value that began is a container.
    void open(bool array) { frames.push_back({array, {}, {}, 0, array ? limitHere() : nullptr}); }
    void key(std::string const& name) { frames.back().key = name; }
    void close() { frames.pop_back(); }

private:
    struct Frame {
        bool array = false;
        std::string key;  // of the member being read, in an object
        std::string id;   // the object's "id", once read
        std::size_t count = 0;
        JsonCountLimit const* limit = nullptr;
    };

    /// The limit whose place is where a container opening now stands: one step inside
    /// each open frame.
    JsonCountLimit const* limitHere() const {
        std::size_t const depth = frames.size();
        for (JsonCountLimit const& limit : limits) {
            if (limit.at.size() != depth) continue;
            bool matches = true;
            for (std::size_t i = 0; i < depth && matches; ++i)
                matches = frames[i].array ? limit.at[i] == "*" : limit.at[i] == frames[i].key;
            if (matches) return &limit;
        }
        return nullptr;
    }

    std::span<JsonCountLimit const> limits;
    std::vector<Frame> frames;
    std::string passed;
};

/// The library's own value builder behind a gate: an array or object past the depth
/// limit, an array past its count limit, or (when asked) a text that is not UTF-8, stops
/// the parse before it is built.
class GatedBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    GatedBuilder(json& result, std::size_t maxDepth_, bool checkUtf8_, std::span<JsonCountLimit const> limits = {})
        : builder(result, /*allow_exceptions=*/false), maxDepth(maxDepth_), checkUtf8(checkUtf8_), counts(limits) {}

    bool null() { return counted() && builder.null(); }
    bool boolean(bool value) { return counted() && builder.boolean(value); }
    bool number_integer(number_integer_t value) { return counted() && builder.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return counted() && builder.number_unsigned(value); }
    bool number_float(number_float_t value, string_t const& text) {
        return counted() && builder.number_float(value, text);
    }
    bool string(string_t& value) {
        if (!textOk(value) || !counted()) return false;
        if (counts.active()) counts.text(value);
        return builder.string(value);
    }
    bool binary(binary_t& value) { return counted() && builder.binary(value); }
    bool start_object(std::size_t size) { return ++depth <= maxDepth && opened(false) && builder.start_object(size); }
    bool key(string_t& value) {
        if (!textOk(value)) return false;
        if (counts.active()) counts.key(value);
        return builder.key(value);
    }
    bool end_object() { return --depth, closed(), builder.end_object(); }
    bool start_array(std::size_t size) { return ++depth <= maxDepth && opened(true) && builder.start_array(size); }
    bool end_array() { return --depth, closed(), builder.end_array(); }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) { return false; }

    std::string const& problem() const noexcept { return counts.problem(); }

private:
    bool textOk(string_t const& value) const { return !checkUtf8 || isValidUtf8(value); }
    bool counted() { return !counts.active() || counts.value(); }
    bool opened(bool array) {
        if (!counted()) return false;
        if (counts.active()) counts.open(array);
        return true;
    }
    void closed() {
        if (counts.active()) counts.close();
    }

    nlohmann::detail::json_sax_dom_parser<json> builder;
    std::size_t depth = 0;
    std::size_t maxDepth;
    bool checkUtf8;
    CountGate counts;
};

template <typename Parse>
std::optional<json> gatedParse(std::size_t maxDepth, bool checkUtf8, Parse&& parse,
                               std::span<JsonCountLimit const> limits = {}, std::string* problem = nullptr) {
    try {
        json result;
        GatedBuilder builder(result, maxDepth, checkUtf8, limits);
        bool const parsed = parse(builder);
        if (problem != nullptr) *problem = builder.problem();
        // Stopped by a count limit: the value up to there is whole as far as it goes.
        bool const cut = problem != nullptr && !problem->empty();
        if ((!parsed && !cut) || result.is_discarded()) return std::nullopt;
        return result;
    } catch (std::exception const&) {
        // The library's assertions and size checks throw; a reader treats them as damage.
        return std::nullopt;
    }
}

auto jsonText(std::string_view text) {
    return [text](GatedBuilder& builder) {
        return json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                               /*strict=*/true,
                               /*ignore_comments=*/false);
    };
}

}  // namespace

std::optional<json> parseJson(std::string_view text, std::size_t maxDepth) {
    return gatedParse(maxDepth, false, jsonText(text));
}

std::optional<json> parseJsonWithin(std::string_view text, std::span<JsonCountLimit const> limits,
                                    std::string& problem, std::size_t maxDepth) {
    return gatedParse(maxDepth, false, jsonText(text), limits, &problem);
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

namespace {

/// The refusal of `limit` for the first array at its place below `value`, where `depth`
/// of its keys are behind; `id` is the text naming the refusal, once passed.
std::optional<std::string> countProblemAt(json const& value, JsonCountLimit const& limit, std::size_t depth,
                                          std::string const& id) {
    std::string const& naming = !limit.named.empty() && depth == limit.namedAt + 1 && value.is_object()
                                    ? jsonRead::text(value, "id")
                                    : id;
    auto const within = [&](json const& item) { return countProblemAt(item, limit, depth + 1, naming); };
    if (depth == limit.at.size()) {
        if (!value.is_array() || value.size() <= limit.most) return std::nullopt;
        if (naming.empty() || limit.named.empty()) return limit.problem;
        return limit.named + " '" + naming + "': " + limit.problem;
    }
    std::string const& token = limit.at[depth];
    if (value.is_object()) {
        auto const member = value.find(token);
        return member == value.end() ? std::nullopt : within(*member);
    }
    if (value.is_array() && token == "*")
        for (json const& item : value)
            if (std::optional<std::string> problem = within(item)) return problem;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> countProblem(json const& value, std::span<JsonCountLimit const> limits) {
    for (JsonCountLimit const& limit : limits)
        if (std::optional<std::string> problem = countProblemAt(value, limit, 0, {})) return problem;
    return std::nullopt;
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
