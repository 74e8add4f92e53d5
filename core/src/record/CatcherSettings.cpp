#include "kv/record/CatcherSettings.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>

#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/ReadFile.h"
#include "kv/preset/LibraryFiles.h"

namespace kv::record {

json CatcherSettings::toJson() const {
    return {{"on", on}, {"seconds", seconds}};
}

CatcherSettings CatcherSettings::fromJson(json const& value, CatcherSettings settings) noexcept {
    if (!value.is_object()) return settings;
    if (auto const on = value.find("on"); on != value.end() && on->is_boolean()) settings.on = on->get<bool>();
    if (auto const seconds = value.find("seconds"); seconds != value.end() && seconds->is_number()) {
        double const wanted = seconds->get<double>();
        // NaN cannot come from a parsed file, but a value built in code could hold one.
        if (!std::isnan(wanted)) settings.seconds = std::clamp(wanted, fewestSeconds, mostSeconds);
    }
    return settings;
}

CatcherSettings readCatcherSettings(std::filesystem::path const& file, CatcherSettings defaults) {
    std::optional<std::string> const text = kv::readFile(file, maxSettingsFileBytes);
    if (!text) return defaults;
    return CatcherSettings::fromJson(parseJsonOrDiscarded(*text), defaults);
}

bool writeCatcherSettings(std::filesystem::path const& file, CatcherSettings const& settings) {
    // Replaced whole: a full disk or a crash mid-write keeps the old settings.
    return preset::writeAtomically(file, settings.toJson().dump(2) + '\n');
}

}  // namespace kv::record
