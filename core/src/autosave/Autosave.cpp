/*
 * Keeps a session on disk so that a later start can tell whether the last run ended and can get
 * its work back. The marker stands from begin() to end(), and previous() reports it as unfinished
 * if it is still there, along with any saved session. Call previous() before begin(), which writes
 * the very marker it looks for.
 */
#include "kv/autosave/Autosave.h"

#include <chrono>
#include <string>
#include <system_error>

#include "kv/base/JsonParse.h"
#include "kv/base/ReadFile.h"
#include "kv/preset/LibraryFiles.h"

namespace kv {

namespace {

constexpr char const* markerName = "running";
constexpr char const* sessionName = "session.kvpreset";

}  // namespace

Autosave::Autosave(std::filesystem::path folder_) : folder(std::move(folder_)) {}

Autosave::Previous Autosave::previous() const {
    Previous found;
    std::error_code error;
    // Links are not followed, so even a dangling one counts as the marker.
    found.unfinished = std::filesystem::exists(std::filesystem::symlink_status(folder / markerName, error));

    std::filesystem::path const file = folder / sessionName;
    std::uintmax_t const size = std::filesystem::file_size(file, error);
    // With no session file the size call fails and only unfinished is reported.
    if (error || size > maxSessionBytes) return found;
    std::filesystem::file_time_type const modified = std::filesystem::last_write_time(file, error);
    if (error) return found;
    // libstdc++'s file clock counts from another epoch than the system clock.
    found.savedAt = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::file_clock::to_sys(modified).time_since_epoch())
                        .count();

    if (std::optional<json> session = kv::readJsonFile(file, maxSessionBytes); session && session->is_object())
        found.session = std::move(session);
    return found;
}

void Autosave::begin() const {
    (void)preset::writeAtomically(folder / markerName, {});
}

bool Autosave::save(json const& session) const {
    // Text that is not UTF-8 gets replacement characters here; the default handler would throw.
    return preset::writeAtomically(folder / sessionName,
                                   session.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Autosave::end() const {
    std::error_code ignored;
    std::filesystem::remove(folder / markerName, ignored);
}

void Autosave::discard() const {
    std::error_code ignored;
    std::filesystem::remove(folder / sessionName, ignored);
}

}  // namespace kv
