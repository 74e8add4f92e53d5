/*
 * Builds a cab model from JSON and refuses values the level calculation could not use. The speaker
 * is read first, then the optional box and microphone; speaker and microphone share one response
 * reader, and peaks in either share a reader with the box resonance. The first problem stops the
 * reading, puts a message with the part's label in `error` and returns nothing. Several numbers
 * fall back to a default when missing or of the wrong type, so those cases give no error.
 */
#include "kv/cab/CabModel.h"

#include "kv/base/Json.h"

#include <cmath>

namespace kv::cab {

namespace {

/// The number under the key when it is present, numeric and finite; else the fallback.
double realOr(json const& value, char const* key, double fallback) {
    if (!value.is_object()) return fallback;
    auto const member = value.find(key);
    if (member == value.end() || !member->is_number()) return fallback;
    double const number = member->get<double>();
    return std::isfinite(number) ? number : fallback;
}

std::optional<Peak> readPeak(json const& value, std::string& error, std::string const& label) {
    // The fallback of 0 fails the next test, so a frequency that is missing or not a number is
    // refused, as is a value that is no object. A bad 'q' or 'gain' becomes 1 or 0 instead.
    double const frequency = realOr(value, "frequency", 0.0);
    if (!(frequency > 0.0)) {
        error = label + " needs a positive 'frequency'";
        return std::nullopt;
    }
    Peak peak{frequency, realOr(value, "q", 1.0), realOr(value, "gain", 0.0)};
    if (!(peak.q > 0.0)) {
        error = label + ": 'q' must be above 0";
        return std::nullopt;
    }
    // Bounds the terms of the peak formula: at a gain of 200 dB, its factor 10^(gain / 40) is 1e5.
    if (peak.frequency > 1e6 || peak.q > 1000.0 || std::abs(peak.gain) > 200.0) {
        error = label + ": 'frequency', 'q' or 'gain' is out of range";
        return std::nullopt;
    }
    return peak;
}

// Both "response" and "peaks" may be absent, which gives an empty response; a caller that needs
// points must check for them itself.
std::optional<Response> readResponse(json const& value, std::string& error, std::string const& label) {
    if (!value.is_object()) {
        error = "'" + label + "' must be an object";
        return std::nullopt;
    }
    Response response;
    if (auto const points = value.find("response"); points != value.end()) {
        // levelDb interpolates between two neighbouring points and takes fewer than two as a flat
        // 0 dB.
        if (!points->is_array() || points->size() < 2) {
            error = label + ": 'response' needs at least two [frequency, level] points";
            return std::nullopt;
        }
        for (json const& point : *points) {
            // The order matters: the elements are looked at only once the point is known to be a
            // list of two.
            bool const numeric = point.is_array() && point.size() == 2 && point[0].is_number() && point[1].is_number();
            double const frequency = numeric ? point[0].get<double>() : 0.0;
            double const level = numeric ? point[1].get<double>() : 0.0;
            // The tests for frequency above 0 and for level are negated so that NaN, which fails
            // every comparison, is refused as well.
            if (!numeric || !(frequency > 0.0) || frequency > 1e6 || !(std::abs(level) <= 200.0)) {
                error = label + ": each response point is [frequency above 0, level in dB]";
                return std::nullopt;
            }
            // The rise must be strict. Two points at 100 Hz would make log(f1) - log(f0) zero, and
            // levelDb divides by it.
            if (!response.points.empty() && !(frequency > response.points.back().first)) {
                error = label + ": response points must rise in frequency";
                return std::nullopt;
            }
            response.points.emplace_back(frequency, level);
        }
    }
    if (auto const peaks = value.find("peaks"); peaks != value.end()) {
        if (!peaks->is_array()) {
            error = label + ": 'peaks' must be a list";
            return std::nullopt;
        }
        for (json const& entry : *peaks) {
            auto peak = readPeak(entry, error, label + " peak");
            if (!peak) return std::nullopt;
            response.peaks.push_back(*peak);
        }
    }
    return response;
}

}  // namespace

std::optional<CabModel> CabModel::fromJson(json const& value, std::string& error) {
    if (!value.is_object()) {
        error = "a cab model must be an object";
        return std::nullopt;
    }
    CabModel model;
    // The name is optional, and one that is not text is ignored rather than refused.
    if (auto const name = value.find("name"); name != value.end() && name->is_string())
        model.name = name->get<std::string>();

    auto const speaker = value.find("speaker");
    if (speaker == value.end()) {
        error = "a cab model needs a 'speaker'";
        return std::nullopt;
    }
    auto response = readResponse(*speaker, error, "speaker");
    if (!response) return std::nullopt;
    // Points can be empty only when the "response" key is absent, since a list that is present has
    // at least two.
    if (response->points.empty()) {
        error = "speaker: needs a 'response'";
        return std::nullopt;
    }
    model.speaker = std::move(*response);
    // A diameter that is missing or not a number becomes 0.3 m; one outside the range is refused,
    // not clamped. cabLevelDb halves it to get the cone's radius.
    model.coneDiameter = realOr(*speaker, "coneDiameter", 0.3);
    if (!(model.coneDiameter >= 0.05 && model.coneDiameter <= 0.6)) {
        error = "speaker: 'coneDiameter' must be from 0.05 to 0.6 metres";
        return std::nullopt;
    }

    // Without a box, the back, depth and resonance keep the defaults of CabModel.
    if (auto const box = value.find("box"); box != value.end()) {
        if (!box->is_object()) {
            error = "'box' must be an object";
            return std::nullopt;
        }
        std::string back = "closed";
        // A missing 'back' means closed, while one that is not text becomes "" and fails the next
        // test.
        if (auto const entry = box->find("back"); entry != box->end()) back = entry->is_string() ? entry->get<std::string>() : "";
        if (back != "closed" && back != "open") {
            error = "box: 'back' must be \"closed\" or \"open\"";
            return std::nullopt;
        }
        model.openBack = back == "open";
        // Only an open back uses the depth in cabLevelDb, but it is checked for a closed box too.
        model.depth = realOr(*box, "depth", 0.25);
        if (!(model.depth > 0.02)) {
            error = "box: 'depth' must be more than 0.02 metres";
            return std::nullopt;
        }
        if (auto const resonance = box->find("resonance"); resonance != box->end()) {
            // A "resonance" key that is present must hold a usable peak: null, for example, has no
            // frequency and refuses the model.
            model.resonance = readPeak(*resonance, error, "box resonance");
            if (!model.resonance) return std::nullopt;
        }
    }

    // The microphone may have peaks alone, or be left out; without points its level starts from 0
    // dB at all frequencies.
    if (auto const mic = value.find("mic"); mic != value.end()) {
        auto micResponse = readResponse(*mic, error, "mic");
        if (!micResponse) return std::nullopt;
        model.mic = std::move(*micResponse);
    }
    return model;
}

}  // namespace kv::cab
