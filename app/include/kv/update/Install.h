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
/// archive, the install root, "1" or "0" for relaunching and the archive's SHA-256 as its
/// positional parameters. It unpacks only a private copy of the archive whose SHA-256 it
/// checked itself in a work folder "korvel-update.*" of $TMPDIR (removed on every way out
/// but an uncatchable kill), copies the new folder beside the installed one, syncs it,
/// and swaps the two in one exchanging rename, so the install folder always holds a whole
/// app (by two renames only where the system cannot exchange them).
[[nodiscard]] std::string_view installScript();

/// How to install a staged file: for "replace" "/bin/sh" with "-c", the script,
/// "korvel-update", the process id, `archive`, `root`, "1"/"0" and `sha256` (the hash
/// whose signature the caller has just checked); none for any other kind ("installer" is
/// never started on Linux, "manual" is the user's).
[[nodiscard]] std::optional<Command> installCommand(std::string_view kind, std::string const& archive,
                                                    std::string const& root, int processId, bool relaunch,
                                                    std::string const& sha256);

/// At the app's start: settles what an install script killed part-way left beside the
/// install folder `root`. When the swap was cut short between its renames (no `root`,
/// a whole ".previous"), the old folder is put back; then, when `root` is a whole
/// self-contained install, leftover ".incoming" and ".previous" folders are removed.
/// Touches nothing of a folder installRootProblem refuses; errors are ignored.
void settleInterruptedInstall(std::filesystem::path const& root);

/// A safe local name for a download address: the last path segment (query and fragment
/// cut off), percent-decoded when it decodes, every byte but ASCII letters, digits, "-",
/// "." and "_" made "_", and "update" put in front when it is empty or begins with ".".
[[nodiscard]] std::string fileNameOf(std::string_view address);

}  // namespace kv::update
