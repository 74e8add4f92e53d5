#include "kv/record/Takes.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "kv/base/AtomicWrite.h"
#include "kv/base/Decimals.h"
#include "kv/base/JsonParse.h"
#include "kv/base/ReadFile.h"

namespace kv::record {
namespace fs = std::filesystem;

namespace {

constexpr int lastSuffix = 999;

std::string noTake(std::string_view id) {
    std::string message("no take '");
    message.append(id).append("'");
    return message;
}

/// Whether JSON can hold `text`. Its dump refuses bytes that are not UTF-8, and the
/// recorder's state, which names every listed take, must never throw while it is dumped.
bool isJsonText(std::string const& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (json::type_error const&) {
        return false;
    }
}

/// The number a take's name counts as when a new take is named: only "Take " followed by
/// decimal digits counts; a digit met after the value passed a million makes it 0.
long long nameNumberOf(std::string_view name) noexcept {
    constexpr std::string_view prefix = "Take ";
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) return 0;
    long long value = 0;
    for (char const c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') return 0;
        if (value > 1'000'000) return 0;
        value = value * 10 + (c - '0');
    }
    return value;
}

/// "take-YYYYMMDD-HHMMSS" of the whole second (rounded down) of `created`, in UTC on the
/// proleptic Gregorian calendar. The time is held to the years 1 to 9999 first, so no
/// value of a caller's clock makes the conversions below undefined.
std::string baseIdOf(double created) {
    constexpr double firstSecond = -62135596800.0;  // 0001-01-01 00:00:00
    constexpr double lastSecond = 253402300799.0;   // 9999-12-31 23:59:59
    double whole = std::floor(created);
    if (!(whole >= firstSecond)) whole = firstSecond;
    if (whole > lastSecond) whole = lastSecond;
    auto const seconds = static_cast<long long>(whole);
    long long const days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    long long const ofDay = seconds - days * 86400;
    std::chrono::year_month_day const date{std::chrono::sys_days{std::chrono::days{days}}};
    char text[48];
    std::snprintf(text, sizeof text, "take-%04d%02u%02u-%02lld%02lld%02lld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), ofDay / 3600,
                  ofDay / 60 % 60, ofDay % 60);
    return text;
}

/// The whole frames of audio in a WAV file of this program's layout (the 44-byte header
/// its writers make, the data to the end): counted from the file's size, since a writer
/// stopped before it rewrote the header's sizes leaves them short. 0 when the file is
/// missing or not such a WAV.
std::uint64_t framesInWav(fs::path const& path) {
    std::ifstream file(path, std::ios::binary);
    std::array<unsigned char, 44> header{};
    if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
    auto tagIs = [&header](std::size_t at, std::string_view tag) {
        return std::equal(tag.begin(), tag.end(), header.begin() + static_cast<std::ptrdiff_t>(at));
    };
    std::uint64_t const blockBytes = header[32] | std::uint64_t{header[33]} << 8;
    if (!tagIs(0, "RIFF") || !tagIs(8, "WAVE") || !tagIs(12, "fmt ") || !tagIs(36, "data") || blockBytes == 0)
        return 0;
    std::error_code failed;
    std::uintmax_t const size = fs::file_size(path, failed);
    if (failed || size < header.size()) return 0;
    return (size - header.size()) / blockBytes;
}

}  // namespace

bool Takes::valid(std::string_view id) noexcept {
    return !id.empty() && id != "." && id != ".." && id.find_first_of("/:\\") == std::string_view::npos;
}

fs::path Takes::folderOf(std::string_view id) const {
    return folder / fs::path(std::string(id));
}

std::optional<Take> Takes::find(std::string_view id) const {
    if (!valid(id)) return std::nullopt;
    std::optional<std::string> const text = kv::readFile(folderOf(id) / "take.json", maxSettingsFileBytes);
    if (!text) return std::nullopt;
    std::optional<Take> take = takeFromJson(parseJsonOrDiscarded(*text));
    if (!take) return take;
    take->id = id;
    // A take whose record was never finished (a crash or a full disk while it was
    // recorded) still says 0 frames; its audio files know how long it is.
    if (take->frames == 0)
        take->frames = std::max(framesInWav(folderOf(id) / "processed.wav"), framesInWav(folderOf(id) / diFile));
    return take;
}

std::vector<Take> Takes::list() const {
    std::vector<Take> takes;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return takes;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        std::error_code ignored;
        if (!entries->is_directory(ignored)) continue;
        std::string const name = entries->path().filename().string();
        if (!isJsonText(name)) continue;
        if (std::optional<Take> take = find(name)) takes.push_back(std::move(*take));
    }
    std::sort(takes.begin(), takes.end(), [](Take const& a, Take const& b) {
        if (a.created != b.created) return a.created > b.created;
        return a.id > b.id;
    });
    return takes;
}

bool Takes::create(Take& take, std::string& error) const {
    std::error_code ignored;
    fs::create_directories(folder, ignored);

    if (take.name.empty()) {
        long long largest = 0;
        for (Take const& other : list()) largest = std::max(largest, nameNumberOf(other.name));
        take.name = "Take " + std::to_string(largest + 1);
    }

    std::string const base = baseIdOf(take.created);
    for (int suffix = 1; suffix <= lastSuffix; ++suffix) {
        std::string candidate = base;
        if (suffix > 1) candidate.append("-").append(std::to_string(suffix));
        // The creation is the check: another thread (or process) may make the same
        // folder at any moment, and whoever's mkdir succeeds owns the id.
        fs::path const path = folderOf(candidate);
        if (::mkdir(path.c_str(), 0777) == 0) {
            take.id = std::move(candidate);
            return save(take, error);
        }
        if (errno != EEXIST) break;
    }
    error = "could not make a folder for the take in " + folder.string();
    return false;
}

bool Takes::save(Take const& take, std::string& error) const {
    return detail::saveWith(*this, take, error, kv::detail::systemFileCalls());
}

bool Takes::rename(std::string_view id, std::string name, std::string& error) const {
    std::optional<Take> take = find(id);
    if (!take) {
        error = noTake(id);
        return false;
    }
    if (name.find_first_not_of(" \t") == std::string::npos) {
        error = "a take needs a name";
        return false;
    }
    take->name = std::move(name);
    return save(*take, error);
}

bool Takes::remove(std::string_view id, std::function<bool(fs::path const&)> const& bin,
                   std::string& error) const {
    if (!valid(id)) {
        error = noTake(id);
        return false;
    }
    fs::path const path = folderOf(id);
    std::error_code status;
    if (!fs::is_directory(path, status)) {
        error = noTake(id);
        return false;
    }
    if (bin) {
        if (bin(path)) return true;
        error = "could not move the take to the bin";
        return false;
    }
    std::error_code failure;
    fs::remove_all(path, failure);
    if (failure) {
        error = "could not delete the take: " + failure.message();
        return false;
    }
    return true;
}

json Takes::describe(Take const& take) const {
    double const seconds =
        take.sampleRate > 0.0 ? roundTo(static_cast<double>(take.frames) / take.sampleRate, 0.001)
                              : 0.0;
    fs::path const takeFolder = folderOf(take.id);
    std::error_code ignored;
    json out = json::object();
    out["id"] = take.id;
    out["name"] = take.name;
    out["kind"] = std::string(nameOf(take.kind));
    out["created"] = take.created;
    out["seconds"] = seconds;
    out["sampleRate"] = take.sampleRate;
    out["inputs"] = static_cast<std::uint64_t>(take.inputs);
    out["latency"] = static_cast<std::uint64_t>(take.latency);
    out["dropped"] = take.dropped;
    out["from"] = take.from;
    out["hasDi"] = fs::exists(takeFolder / diFile, ignored);
    out["hasProcessed"] = fs::exists(takeFolder / "processed.wav", ignored);
    return out;
}

namespace detail {

bool saveWith(Takes const& takes, Take const& take, std::string& error, kv::detail::FileCalls const& calls) {
    if (!Takes::valid(take.id)) {
        error = noTake(take.id);
        return false;
    }
    fs::path const folder = takes.folderOf(take.id);
    fs::path const target = folder / "take.json";
    // The atomic writer would make a missing folder; a take removed meanwhile must stay
    // removed, so its record fails to be written as it would into a missing folder.
    std::error_code status;
    kv::detail::WriteFailure failure;
    // A name from outside that is not UTF-8 is written with replacement characters
    // rather than throwing out of the dump.
    if (fs::is_directory(folder, status) &&
        kv::detail::writeAtomically(target, toJson(take).dump(2, ' ', false, json::error_handler_t::replace),
                                        calls, &failure))
        return true;
    bool const full = failure.step != kv::detail::WriteFailure::Step::rename &&
                      kv::detail::isDiskFull(failure.reason.value());
    error = full ? "the disk is full; could not write " : "could not write ";
    error.append(target.string());
    if (failure.step == kv::detail::WriteFailure::Step::rename && failure.reason)
        error.append(": ").append(failure.reason.message());
    return false;
}

}  // namespace detail
}  // namespace kv::record
