#include "kv/update/Install.h"

#include <unistd.h>

#include <system_error>

#include "kv/feed/Address.h"

namespace kv::update {
namespace {

// The install script. Every parameter is quoted and no pattern is expanded; it checks
// the marker again itself, so whatever starts it can never make it move or delete a
// folder that is not a self-contained install. Steps: wait for the app to end; put back
// the old folder if an earlier swap was cut short between two renames; copy the archive
// into a fresh work folder only this user can write ("korvel-update.*" in $TMPDIR) and
// check its SHA-256 there (the copy is what gets unpacked, so nothing swapped in at the
// staged path is installed); unpack it and find the new install folder by its marker;
// copy that beside the app (".incoming") and sync it to the disk; then swap the two
// folders in one exchanging rename (Linux's renameat2, reached through perl), so that
// the install folder always holds a whole app; where that cannot be done, by two renames,
// the old folder going to ".previous" and back when the second fails. Then remove the old
// copy and the archive, and start the app again when asked.
//
// The work folder, and an ".incoming" not yet swapped in, go on every way out: the
// long steps run as children the script waits for, so a hang-up, interrupt or
// termination ends the wait at once, stops the child and leaves through the exit trap.
// Only a kill that cannot be caught leaves them, for the app's next start to remove.
constexpr std::string_view installScriptText = R"(pid=$1
archive=$2
root=$3
relaunch=$4
sha256=$5
marker=korvel-self-contained
while kill -0 "$pid" 2>/dev/null; do sleep 0.5; done
case "$root" in
  /*) ;;
  *) exit 1 ;;
esac
previous="$root.previous"
incoming="$root.incoming"
if [ ! -e "$root" ] && [ ! -L "$root" ] && [ -d "$previous" ] && [ ! -L "$previous" ] && [ -f "$previous/$marker" ]; then
  mv -- "$previous" "$root" || exit 1
fi
if [ ! -d "$root" ] || [ -L "$root" ] || [ ! -f "$root/$marker" ]; then exit 1; fi
case "$sha256" in
  ''|*[!0-9a-f]*) exit 1 ;;
esac
work=
child=
copying=
swapping=
leave() {
  if [ -n "$child" ]; then
    kill "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  if [ -n "$swapping" ] && [ ! -e "$root" ] && [ -d "$previous" ]; then mv -- "$previous" "$root"; fi
  if [ -n "$copying" ]; then rm -rf -- "$incoming"; fi
  if [ -n "$work" ]; then rm -rf -- "$work"; fi
}
trap leave EXIT
trap 'exit 1' HUP INT TERM
step() {
  "$@" &
  child=$!
  wait "$child"
  status=$?
  child=
  return "$status"
}
exchange() {
  perl -e 'require "syscall.ph"; exit(syscall(&SYS_renameat2, -100, $ARGV[0], -100, $ARGV[1], 2) == 0 ? 0 : 1)' "$1" "$2" 2>/dev/null
}
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-update.XXXXXX") || exit 1
step cp -- "$archive" "$work/update.zip" || exit 1
sum=$(sha256sum < "$work/update.zip") || exit 1
[ "${sum%% *}" = "$sha256" ] || exit 1
step unzip -qq -o "$work/update.zip" -d "$work/new" || exit 1
found=$(find "$work/new" -maxdepth 5 -type f -name "$marker" -print -quit)
if [ -z "$found" ]; then exit 1; fi
new=$(dirname -- "$found") || exit 1
copying=1
rm -rf -- "$incoming"
step cp -a -- "$new" "$incoming" || exit 1
step sync -f -- "$incoming" || step sync || exit 1
rm -rf -- "$previous"
if exchange "$incoming" "$root"; then
  copying=
  rm -rf -- "$incoming"
else
  swapping=1
  mv -- "$root" "$previous" || exit 1
  mv -- "$incoming" "$root" || exit 1
  copying=
  swapping=
  rm -rf -- "$previous"
fi
rm -f -- "$archive"
if [ "$relaunch" = 1 ]; then
  setsid "$root/bin/korvel" </dev/null >/dev/null 2>&1 &
fi
exit 0
)";

bool isUnderUsr(std::filesystem::path const& path) {
    auto part = path.begin();
    if (part == path.end() || *part != "/") return false;
    ++part;
    return part != path.end() && *part == "usr";
}

bool isSafeNameByte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

std::string installRootProblem(std::filesystem::path const& root) {
    std::string const quoted = "'" + root.string() + "'";
    if (!root.is_absolute()) return "the install folder " + quoted + " is not an absolute path";
    if (root != root.lexically_normal() || !root.has_filename())
        return "the install folder " + quoted + " is not a plain folder path";
    std::error_code failure;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(root, failure)))
        return "there is no install folder " + quoted;
    std::filesystem::path const resolved = std::filesystem::weakly_canonical(root, failure);
    if (failure) return "there is no install folder " + quoted;
    if (isUnderUsr(root) || isUnderUsr(resolved))
        return quoted + " lies under /usr: the system's package manager updates it";
    if (!std::filesystem::is_regular_file(root / installMarker, failure))
        return quoted + " has no " + std::string(installMarker) + " file: it is not a self-contained install";
    // The folder is moved aside and a new one made beside it: both need write access.
    if (::access(root.c_str(), W_OK) != 0 || ::access(root.parent_path().c_str(), W_OK) != 0)
        return quoted + " can't be changed by this user";
    return {};
}

std::string_view installScript() {
    return installScriptText;
}

std::optional<Command> installCommand(std::string_view kind, std::string const& archive,
                                      std::string const& root, int processId, bool relaunch,
                                      std::string const& sha256) {
    if (kind != "replace") return std::nullopt;
    return Command{"/bin/sh",
                   {"-c", std::string(installScriptText), "korvel-update", std::to_string(processId), archive,
                    root, relaunch ? "1" : "0", sha256}};
}

void settleInterruptedInstall(std::filesystem::path const& root) {
    if (root.empty() || !root.is_absolute() || !root.has_filename()) return;
    std::filesystem::path const previous = root.string() + ".previous";
    std::filesystem::path const incoming = root.string() + ".incoming";
    std::error_code ignored;
    // Cut short between the two renames: the old folder is the whole one.
    if (!std::filesystem::exists(std::filesystem::symlink_status(root, ignored)) &&
        installRootProblem(previous).empty())
        std::filesystem::rename(previous, root, ignored);
    if (!installRootProblem(root).empty()) return;
    // Cut short during the copy, or after the swap: what is left beside the app goes.
    for (std::filesystem::path const& leftover : {incoming, previous})
        if (std::filesystem::is_directory(std::filesystem::symlink_status(leftover, ignored)))
            std::filesystem::remove_all(leftover, ignored);
}

std::string fileNameOf(std::string_view address) {
    address = address.substr(0, address.find_first_of("#?"));
    if (std::size_t const slash = address.rfind('/'); slash != std::string_view::npos)
        address.remove_prefix(slash + 1);
    std::optional<std::string> const decoded = feed::percentDecoded(address);
    std::string name = decoded ? *decoded : std::string(address);
    for (char& c : name)
        if (!isSafeNameByte(c)) c = '_';
    if (name.empty() || name.front() == '.') name.insert(0, "update");
    return name;
}

}  // namespace kv::update
