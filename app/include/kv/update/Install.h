#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Installing a staged update on Linux: which install folders may replace themselves,
/// the file name a download is kept under, and the command that swaps the folder. Pure
/// functions but installRootProblem (which looks at the folder); any thread.
namespace kv::update {

/// The file that marks a self-contained install folder (bin/korvel, share/korvel/content)
/// which the updater may replace; the packaging step puts it into the folder's top level,
/// and an archive's new folder is found by it. A folder without it belongs to someone
/// else (a system package): its updates are installed by hand.
inline constexpr std::string_view installMarker = "korvel-self-contained";

/// Why the updater must not replace `root`, or the empty text when it may: it must be an
/// absolute path of an existing folder (not a link) that holds the marker file, that this
/// process may write, and that does not lie under /usr (neither as written nor once links
/// are followed).
[[nodiscard]] std::string installRootProblem(std::filesystem::path const& root);

/// A program and its arguments (without the program itself).
struct Command {
    std::string program;
    std::vector<std::string> arguments;
};

/// The shell script that installs a "replace" update: given the app's process id, the
/// archive, the install root and "1" or "0" for relaunching as its positional parameters.
[[nodiscard]] std::string_view installScript();

/// How to install a staged file: for "replace" "/bin/sh" with "-c", the script,
/// "korvel-update", the process id, `archive`, `root` and "1"/"0"; none for any other
/// kind ("installer" is never started on Linux, "manual" is the user's).
[[nodiscard]] std::optional<Command> installCommand(std::string_view kind, std::string const& archive,
                                                    std::string const& root, int processId, bool relaunch);

/// A safe local name for a download address: the last path segment (query and fragment
/// cut off), percent-decoded when it decodes, every byte but ASCII letters, digits, "-",
/// "." and "_" made "_", and "update" put in front when it is empty or begins with ".".
[[nodiscard]] std::string fileNameOf(std::string_view address);

}  // namespace kv::update
