#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kv/base/AtomicWrite.h"
#include "kv/base/JsonFwd.h"
#include "kv/protocol/RequestTable.h"
#include "kv/protocol/Requests.h"

namespace kv {
class Engine;
}

namespace kv::practice {

class Sources;

/// The practice log's requests, in the order the page meets them.
inline constexpr auto const& requestNames = protocol::requests::practiceRequests;

/// What the practice log is built with.
struct PracticeOptions {
    /// The log file; empty: nothing is read, written or deleted.
    std::filesystem::path path;
    /// Today's date as "YYYY-MM-DD"; empty: localDate.
    std::function<std::string()> today;
    /// Input peak in dBFS at or above which a tick is loud.
    double thresholdDb = -45.0;
    /// Seconds of quiet after the last loud tick that still count as practice.
    double graceSeconds = 4.0;
    /// Seconds of counted practice after which the log saves itself.
    double saveSeconds = 30.0;
    /// The system calls of the durable write; tests make them fail as a full disk would.
    kv::detail::FileCalls fileCalls = kv::detail::systemFileCalls();
    /// Removes the log file (a missing file is no failure); empty: std::filesystem::remove.
    /// Tests make it fail.
    std::function<std::error_code(std::filesystem::path const&)> removeFile;
};

/// The best the speed trainer reached in one tick: a tempo in bpm or a backing speed in
/// percent, 0 when none.
struct Reached {
    double tempo = 0.0;
    double speed = 0.0;
};

/// How long the player practised on each calendar day, how much of it went to each
/// preset, the best trainer tempo or backing speed reached while playing, the
/// ear-trainer sessions the page reports, and a daily goal; kept in PracticeLog.json.
/// Whether a tick counts is decided by the guitar input's loudness, with a grace period
/// after the player stops. Answers the page's practice requests and makes the CSV export.
///
/// The app's parts own one, call `listen` on every main-thread tick and emit
/// "practice.changed" whenever `revision` moved. Main thread only; no locks. The file is
/// read once, at construction, and never fails to read: whatever part of it is malformed
/// is left out.
class PracticeLog {
public:
    struct EarTally {
        std::int32_t asked = 0;
        std::int32_t right = 0;
    };
    using EarItems = std::map<std::string, EarTally>;

    /// One ear-trainer session.
    struct EarSession {
        std::string kind;        ///< "intervals", "chords", "scales" or "melodies"
        std::int32_t asked = 1;  ///< 1..10000
        std::int32_t right = 0;  ///< 0..asked
        double seconds = 0.0;    ///< 0..86400
        EarItems items;          ///< at most 32
    };

    /// One calendar day.
    struct Day {
        double seconds = 0.0;
        std::map<std::string, double> presets;  ///< the empty name: no preset
        double tempo = 0.0;                     ///< bpm, 0 when none
        double speed = 0.0;                     ///< percent, 0 when none
        std::vector<EarSession> ear;            ///< oldest first, at most 200
    };

    static constexpr std::int32_t maxGoalMinutes = 600;
    static constexpr std::size_t maxSessionsPerDay = 200;

    /// Reads the file.
    explicit PracticeLog(PracticeOptions options);
    /// Saves what is unsaved.
    ~PracticeLog();
    PracticeLog(PracticeLog const&) = delete;
    PracticeLog& operator=(PracticeLog const&) = delete;

    /// Counts one tick of `seconds` (clamped to 0..1) whose input peaked at `peak`
    /// (linear), played on `presetName`.
    void tick(double seconds, float peak, std::string const& presetName, Reached reached);
    /// Writes the file when something is unsaved: true when nothing needed writing or the
    /// text reached the disk. A failure keeps everything unsaved for the next try.
    bool save();

    std::string today() const;
    double secondsOn(std::string const& date) const;
    /// What a day needs for the streak: the goal, or a minute without one.
    double streakSeconds() const noexcept;
    /// Appends a session to today (dropping the day's oldest past 200) and saves.
    void addEarSession(std::string kind, int asked, int right, double seconds, EarItems items);
    /// Forgets every day; the file goes, or keeps only the goal.
    void clear();
    /// 0..600 minutes (clamped), 0 for none; saves when it changed.
    void setGoal(int minutes);

    /// The reply to one of the six practice requests: {"ok": true, "value": ...} or
    /// {"ok": false, "error": text}. Refused requests change nothing.
    json handle(std::string_view name, json const& argument);
    /// One request, with its argument already known to be an object or null.
    using Handler = std::function<json(PracticeLog&, json const& argument, std::string const& quotedName)>;
    /// The practice requests, bound once.
    static protocol::RequestTable<Handler> const& requestTable();
    /// The state the page shows, for the last `days` days (clamped to 1..366).
    json state(int days) const;
    json earResults() const;
    /// One line per day, each ended by CR LF, under a header.
    std::string csv() const;

    std::map<std::string, Day> const& allDays() const noexcept { return days; }
    std::int32_t goal() const noexcept { return goalMinutes; }
    bool isPlaying() const noexcept { return playing; }
    bool isDirty() const noexcept { return dirty; }
    std::uint64_t revision() const noexcept { return revisionCount; }

private:
    void load();
    Day& todayEntry();

    PracticeOptions options;
    std::map<std::string, Day> days;
    std::int32_t goalMinutes = 0;
    double quietSeconds = 1e9;  // nothing counts before the first loud tick
    double unsavedSeconds = 0.0;
    double unannouncedSeconds = 0.0;
    bool playing = false;
    bool dirty = false;
    std::uint64_t revisionCount = 1;
};

/// One main-thread tick of `seconds`: the preset name from the session, the trainer's
/// shown value from the practice sources (a backing speed when "/transport/trainer/drive"
/// is "backing", else a tempo), and the engine's input peak since the last tick (taken
/// and reset to 0).
void listen(PracticeLog& log, Engine& engine, Sources const& sources, double seconds);

namespace detail {

/// The ear items of a session that asked `asked` questions. With `error`, the first
/// problem empties the result and is written there; without it (reading the file),
/// invalid items are skipped.
PracticeLog::EarItems earItemsOf(json const& items, std::int32_t asked, std::string* error);

/// The log as the file's JSON, and the log read back from it.
json logToJson(std::map<std::string, PracticeLog::Day> const& days, std::int32_t goalMinutes);
void logFromJson(json const& value, std::map<std::string, PracticeLog::Day>& days, std::int32_t& goalMinutes);

/// Whether `kind` is a text naming an ear-trainer kind: "intervals", "chords", "scales"
/// or "melodies".
bool isEarKind(json const* kind) noexcept;

/// x to a tenth, halves away from zero.
double tenths(double x) noexcept;

}  // namespace detail

}  // namespace kv::practice
