/*
 * Writes the cab models one by one and then the sampler instrument, stopping at the first failure
 * with its message in `error`; files written before that stay in place.
 */
#include "GeneratedContent.h"

#include <system_error>

#include "CabinetDesigns.h"
#include "SteelStringInstrument.h"
#include "kv/preset/LibraryFiles.h"

namespace kv::content {

bool writeJsonFile(std::filesystem::path const& file, json const& value, std::string& error) {
    if (preset::writeAtomically(file, value.dump(2) + "\n")) return true;
    error = "cannot write " + file.string();
    return false;
}

bool writeGeneratedContent(std::filesystem::path const& folder, std::string& error) {
    std::error_code made;
    // A folder that already exists is no error here, so the tool can run again over its own
    // output.
    std::filesystem::create_directories(folder / "cabs", made);
    if (made) {
        error = "cannot make " + (folder / "cabs").string() + ": " + made.message();
        return false;
    }
    for (CabinetTraits const& cabinet : factoryCabinets())
        if (!writeJsonFile(folder / "cabs" / cabinet.file, cabModelJson(cabinet), error)) return false;
    return writeSteelStringInstrument(folder / "instruments" / "steel-string-di", error);
}

}  // namespace kv::content
