// The drum area's part in importing files of the kind "drums": Standard MIDI Files are
// turned into grooves on the way in, and groove files must read before they are saved.

#include <exception>
#include <string>

#include "kv/assets/AssetImport.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/drums/DrumPattern.h"
#include "kv/drums/MidiGroove.h"

namespace kv::drums {
namespace {

kv::detail::ImportConversion convertGroove(std::string_view fileName, std::string_view extension,
                                           std::span<std::byte const> bytes) {
    std::string const name(fileName);
    if (extension == ".mid" || extension == ".midi") {
        MidiImport midi = patternFromMidi(bytes, fileName);
        if (!midi.pattern) return {std::move(midi.error), {}, {}, {}};
        // The name may hold bytes that are not UTF-8; JSON text cannot, so they are
        // written as replacement characters rather than failing the import.
        json const groove = midi.pattern->toJson("Imported from " + name + ".");
        return {{},
                name.substr(0, name.rfind('.')) + ".kvdrums",
                groove.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
                std::move(midi.report)};
    }
    std::string reason;
    bool usable = false;
    try {
        auto const* text = reinterpret_cast<char const*>(bytes.data());
        json const value = parseJsonOrDiscarded(std::string_view(text, bytes.size()));
        usable = !value.is_discarded() && DrumPattern::fromJson(value, reason).has_value();
    } catch (std::exception const&) {
        reason.clear();  // a wrongly typed field: refused without a reason
    }
    if (usable) return {};
    return {"'" + name + "' is not a usable drum pattern" + (reason.empty() ? "" : ": " + reason), {}, {}, {}};
}

// The import finds the converter here, so the asset area never includes this one.
[[maybe_unused]] bool const kvImportConverterRegistered = kv::detail::addImportConverter("drums", convertGroove);

}  // namespace
}  // namespace kv::drums
