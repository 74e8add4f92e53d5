/*
 * Looks at a capture in two ways: by streaming over the raw bytes, and by checking the JSON tree
 * once it is built. scanFile feeds the text through ScanHandler, which only counts, so a caller
 * can turn a document away before a tree takes memory. walk measures nesting and bounds numbers on
 * a built tree, and describe picks out the top-level fields of one network.
 */
#include "kv/capture/CaptureFile.h"

#include <cmath>
#include <vector>

#include "kv/base/Json.h"
#include "kv/capture/Refusal.h"

namespace kv::capture {

// The result points into network for config, weights and metadata, so network has to outlive it. A
// refusal leaves by exception, and the contents of config and weights are left to later checks.
Description describe(json const& network) {
    if (!network.is_object()) refuseLayout();
    for (char const* key : {"version", "architecture", "config", "weights"})
        if (!network.contains(key)) refuse(std::string("This capture is missing its '") + key + "'.");
    Description description;
    json const& version = network.at("version");
    json const& architecture = network.at("architecture");
    json const& config = network.at("config");
    json const& weights = network.at("weights");
    if (!version.is_string() || !architecture.is_string() || !config.is_object() || !weights.is_array())
        refuseLayout();
    description.version = version.get<std::string>();
    description.architecture = architecture.get<std::string>();
    description.config = &config;
    description.weights = &weights;
    auto const rate = network.find("sample_rate");
    if (rate != network.end()) {
        if (!rate->is_number()) refuseLayout();
        double const hz = rate->get<double>();
        if (!(hz >= 8000.0 && hz <= 384000.0))
            refuse(
                "This capture was trained at a sample rate that cannot be played (it must be from 8 to 384 "
                "kHz).");
        description.rate = hz;
    }
    auto const metadata = network.find("metadata");
    if (metadata != network.end() && !metadata->is_null()) {
        if (!metadata->is_object()) refuseLayout();
        description.metadata = &*metadata;
    }
    return description;
}

// Keeps its own stack instead of recursing, so nesting cannot exhaust the call stack. The root
// counts as depth 1. When tooDeep is set it returns at once, and the other results cover only what
// was visited.
WalkResult walk(json const& value, double numberLimit) {
    WalkResult result;
    struct Pending {
        json const* value;
        int depth;
    };
    std::vector<Pending> stack{{&value, 1}};
    while (!stack.empty()) {
        Pending const next = stack.back();
        stack.pop_back();
        ++result.values;
        json const& v = *next.value;
        if (v.is_number()) {
            if (!(std::fabs(v.get<double>()) <= numberLimit)) result.withinLimit = false;
        } else if (v.is_structured()) {
            if (next.depth >= tooDeepNesting) {
                result.tooDeep = true;
                return result;
            }
            for (json const& element : v) stack.push_back({&element, next.depth + 1});
        }
    }
    return result;
}

namespace {

// Counts and measures depth event by event; never builds a value.
class ScanHandler final : public nlohmann::json_sax<json> {
public:
    explicit ScanHandler(FileScan& scan) : scan(scan) {}

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, string_t const&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t&) override {
        ++scan.members;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override {
        failed = true;
        return false;
    }

    bool failed = false;

private:
    bool scalar() {
        first(false);
        ++scan.values;
        return true;
    }
    bool open(bool object) {
        first(object);
        ++scan.values;
        ++scan.containers;
        // Only a flag is set and the scan goes on, so the counts still cover the rest. The limit
        // falls at the same depth as in walk.
        if (++depth >= tooDeepNesting) scan.tooDeep = true;
        return true;
    }
    bool close() {
        --depth;
        return true;
    }
    // Must run before values is raised, since zero values so far is what marks the root. For
    // {"a":[1,2]} the totals come to 4 values, 2 containers and 1 member.
    void first(bool object) {
        if (scan.values == 0) scan.isObject = object;
    }

    FileScan& scan;
    std::int64_t depth = 0;
};

}  // namespace

FileScan scanFile(std::span<std::byte const> bytes) {
    FileScan scan;
    ScanHandler handler(scan);
    auto const* begin = reinterpret_cast<char const*>(bytes.data());
    // The two flags make text after the root value an error and leave comments unaccepted.
    bool const parsed = json::sax_parse(begin, begin + bytes.size(), &handler,
                                        nlohmann::json::input_format_t::json, true, false);
    scan.isJson = parsed && !handler.failed;
    // The root may have opened as an object before the error came, so the flag is cleared.
    if (!scan.isJson) scan.isObject = false;
    return scan;
}

}  // namespace kv::capture
