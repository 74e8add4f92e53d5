/*
 * Turns the command line into an Arguments value and words the help and the warning that go with
 * it. Options are laid over the defaults the caller passes in, and the same defaults can be shown
 * in the help. Nothing here prints or exits; acting on `help`, `version` and `ignored` is left to
 * the caller.
 */
#include "kv/app/Arguments.h"

#include <string_view>

#include "kv/base/EngineVersion.h"

#include "kv/app/AppSettings.h"
#include "kv/platform/Folders.h"

namespace kv::app {

Arguments defaultArguments() {
    Arguments defaults;
    defaults.settings = AppSettings::defaultFile();
    defaults.data = platform::userDataRoot() / "Korvel";
    return defaults;
}

// Each entry is read as an option, so the program's own name must be left out or it lands in
// `ignored`. A repeated option overrides the earlier one.
Arguments parseArguments(std::span<char const* const> arguments, Arguments result) {
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        if (arguments[at] == nullptr) continue;
        std::string_view const option = arguments[at];
        // Only the presence of a next word counts: "--data --check" makes "--check" the folder and
        // leaves `check` unset, while a final "--data" falls through to `ignored`.
        bool const hasValue = at + 1 < arguments.size() && arguments[at + 1] != nullptr;
        if (option == "--data" && hasValue) {
            result.data = arguments[++at];
        } else if (option == "--settings" && hasValue) {
            result.settings = arguments[++at];
        } else if (option == "--no-audio") {
            result.audio = false;
        } else if (option == "--check") {
            result.check = true;
        } else if (option == "--help") {
            result.help = true;
        } else if (option == "--version") {
            result.version = true;
        } else {
            result.ignored.emplace_back(option);
        }
    }
    return result;
}

std::string helpText(Arguments const& defaults) {
    return "Usage: korvel [options]\n"
           "Korvel " + std::string(engineVersionString()) +
           ", a real-time guitar amp-and-effects rig.\n"
           "\n"
           "  --no-audio        run without a sound card (the engine at 48 kHz, 512 frames)\n"
           "  --check           start, show the page, print what was checked and quit\n"
           "  --data DIR        the app's data folder (" + defaults.data.string() + ")\n"
           "  --settings FILE   the settings file (" + defaults.settings.string() + ")\n"
           "  --help            print this help and exit\n"
           "  --version         print the version and exit\n";
}

// With -x and foo ignored the line reads: korvel: ignored arguments '-x' 'foo' (see --help). With
// none the result is empty.
std::string ignoredWarning(Arguments const& parsed) {
    if (parsed.ignored.empty()) return {};
    std::string line = "korvel: ignored argument";
    if (parsed.ignored.size() > 1) line += 's';
    for (std::string const& argument : parsed.ignored) line += " '" + argument + "'";
    return line + " (see --help)\n";
}

}  // namespace kv::app
