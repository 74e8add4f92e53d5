#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kv::app {

/// The app's command line.
struct Arguments {
    bool audio = true;               ///< false with --no-audio
    bool check = false;              ///< --check: quit once the page has reported its start
    std::filesystem::path settings;  ///< --settings F; default: the settings file's own place
    std::filesystem::path data;      ///< --data D; default: the user data root's "Korvel"
    bool help = false;               ///< --help: print the options and exit
    bool version = false;            ///< --version: print the version and exit
    std::vector<std::string> ignored;  ///< every argument no option took, in order
};

/// The defaults: AppSettings::defaultFile() and the user data root joined with "Korvel".
Arguments defaultArguments();

/// Reads the arguments after the program's name over `defaults`, left to right. Options
/// are matched by their whole text; --data and --settings take the next argument as
/// written (as the last argument they are ignored); a later repeat wins; anything else is
/// ignored, and listed in `ignored`.
Arguments parseArguments(std::span<char const* const> arguments, Arguments defaults);

/// The --help text: every option with the defaults of `defaults`.
std::string helpText(Arguments const& defaults);

/// The one warning line for what the command line ignored ("" when nothing was).
std::string ignoredWarning(Arguments const& parsed);

}  // namespace kv::app
