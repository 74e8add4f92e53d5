#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/record/Take.h"

namespace kv::detail {
struct FileCalls;
}

namespace kv::record {

/// The takes folder: one folder per take, named by the take's id, holding take.json,
/// di.wav and (but for imported takes) processed.wav. Holds only the folder's path and
/// reads the disk on every call, so several objects over one folder agree at once.
///
/// No lock and no state: any thread may call any member. Two threads creating takes
/// in the same second get different ids, because a take's folder is made before its id
/// is taken and a folder made by someone else counts as taken.
///
/// Ids coming from outside are checked with `valid` before the disk is touched, so an
/// id never names anything outside the folder. Messages go to `error` on failure only.
class Takes {
public:
    /// The name of a take's dry input file.
    static constexpr std::string_view diFile = "di.wav";

    explicit Takes(std::filesystem::path folder) noexcept : folder(std::move(folder)) {}

    std::filesystem::path const& path() const noexcept { return folder; }

    /// Whether `id` can name a take: not empty, not "." or "..", no '/', ':' or '\'.
    static bool valid(std::string_view id) noexcept;

    /// The folder joined with `id`, unchecked.
    std::filesystem::path folderOf(std::string_view id) const;

    /// The take in folder `id`, read from its take.json, with its id set; nothing for an
    /// invalid id, a missing or unreadable file, or a refused record. A record of 0
    /// frames (never finished: a crash or a full disk) takes the frames its WAV files hold.
    std::optional<Take> find(std::string_view id) const;

    /// Every readable take, newest first (on equal times the larger id first). Entries
    /// whose names are not UTF-8 are skipped: they could not be named in JSON.
    std::vector<Take> list() const;

    /// Gives `take` a name when it has none ("Take " and one more than the largest
    /// number among the takes' names), makes its folder ("take-YYYYMMDD-HHMMSS" in UTC
    /// from `created`, then with "-2" up to "-999" when taken), sets its id and saves it.
    /// "could not make a folder for the take in <folder>", or what `save` reports.
    [[nodiscard]] bool create(Take& take, std::string& error) const;

    /// Replaces the take's take.json in one step. "no take '<id>'" for an invalid id or
    /// a missing folder; "could not write <take.json>" when the record did not reach the
    /// disk whole (the old record stays), "the disk is full; could not write <take.json>"
    /// when that was for want of space; "could not write <take.json>: <reason>" when it
    /// could not take the old record's place.
    [[nodiscard]] bool save(Take const& take, std::string& error) const;

    /// Sets a take's name, exactly as given (blanks around it kept), and saves it.
    /// "no take '<id>'", or "a take needs a name" for a name of only blanks and tabs.
    [[nodiscard]] bool rename(std::string_view id, std::string name, std::string& error) const;

    /// Moves a take's folder to the bin through `bin` (given the folder's path), or
    /// deletes it when `bin` is empty; its take.json is not read, so a broken take can go.
    /// "no take '<id>'", "could not move the take to the bin" or "could not delete the
    /// take: <reason>".
    [[nodiscard]] bool remove(std::string_view id, std::function<bool(std::filesystem::path const&)> const& bin,
                              std::string& error) const;

    /// The take as the page lists it: "id", "name", "kind", "created", "seconds" (rounded
    /// to milliseconds), "sampleRate", "inputs", "latency", "dropped", "from", "hasDi" and
    /// "hasProcessed".
    json describe(Take const& take) const;

private:
    std::filesystem::path folder;
};

namespace detail {

/// `Takes::save` with the file calls of its atomic write given, so tests can make the
/// disk refuse the record part way.
[[nodiscard]] bool saveWith(Takes const& takes, Take const& take, std::string& error,
                            kv::detail::FileCalls const& calls);

}  // namespace detail
}  // namespace kv::record
