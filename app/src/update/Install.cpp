#include "kv/update/Install.h"

#include <unistd.h>

#include <system_error>

#include "kv/feed/Address.h"

namespace kv::update {
namespace {

// The install script. Every parameter is quoted and no pattern is expanded; it checks
// the marker again itself, so whatever starts it can never make it move or delete a
// folder that is not a self-contained install. Steps: wait for the app to end, unpack
// the archive into a fresh folder, find the new install folder by its marker, move the
// old one aside, copy the new one in (putting the old one back when that fails), then
// remove the old copy and the archive, and start the app again when asked.
constexpr std::string_view installScriptText = R"(pid=$1
archive=$2
root=$3
relaunch=$4
marker=korvel-self-contained
while kill -0 "$pid" 2>/dev/null; do sleep 0.5; done
case "$root" in
  /*) ;;
  *) exit 1 ;;
esac
if [ ! -d "$root" ] || [ -L "$root" ] || [ ! -f "$root/$marker" ]; then exit 1; fi
work=$(mktemp -d) || exit 1
trap 'rm -rf -- "$work"' EXIT
/usr/bin/unzip -qq -o "$archive" -d "$work" || exit 1
found=$(find "$work" -maxdepth 5 -type f -name "$marker" -print -quit)
if [ -z "$found" ]; then exit 1; fi
new=$(dirname -- "$found") || exit 1
previous="$root.previous"
rm -rf -- "$previous"
mv -- "$root" "$previous" || exit 1
if cp -a -- "$new" "$root"; then
  rm -rf -- "$previous" "$archive"
else
  rm -rf -- "$root"
  mv -- "$previous" "$root"
  exit 1
fi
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
                                      std::string const& root, int processId, bool relaunch) {
    if (kind != "replace") return std::nullopt;
    return Command{"/bin/sh",
                   {"-c", std::string(installScriptText), "korvel-update", std::to_string(processId), archive,
                    root, relaunch ? "1" : "0"}};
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
