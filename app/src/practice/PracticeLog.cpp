/*
 * Keeps the practice log in memory, one Day for each date, and turns a stream of peaks into
 * practised seconds. listen samples the engine and the speed trainer and hands the result to tick,
 * which decides whether someone is practising and adds the time to today's entry. Changes set
 * `dirty`; tick saves once enough unsaved time has gathered, while a new goal or ear session is
 * saved at once.
 */
#include "kv/practice/PracticeLog.h"

#include <algorithm>
#include <cmath>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/engine/Engine.h"
#include "kv/practice/PracticeDates.h"
#include "kv/practice/Sources.h"

namespace kv::practice {

namespace {

/// Practice seconds between two raises of the revision by elapsed time alone.
constexpr double announceSeconds = 5.0;

}  // namespace

PracticeLog::PracticeLog(PracticeOptions givenOptions) : options(std::move(givenOptions)) {
    // today() calls this function without a check, so it has to be set from here on.
    if (!options.today) options.today = [] { return localDate(); };
    load();
}

// Writes the seconds gathered since the last timed save; a failure has nobody left to be reported
// to.
PracticeLog::~PracticeLog() { (void)save(); }

std::string PracticeLog::today() const { return options.today(); }

PracticeLog::Day& PracticeLog::todayEntry() { return days[today()]; }

// Looks up with find, because operator[] would add an empty day for each date asked about.
double PracticeLog::secondsOn(std::string const& date) const {
    auto const found = days.find(date);
    return found == days.end() ? 0.0 : found->second.seconds;
}

// Without a goal, one minute makes a day count for the streak; a goal of 20 asks for 1200 seconds.
double PracticeLog::streakSeconds() const noexcept { return goalMinutes > 0 ? 60.0 * goalMinutes : 60.0; }

void PracticeLog::tick(double seconds, float peak, std::string const& presetName, Reached reached) {
    // Zero, negative and NaN durations count as no time, and a long gap between two calls as one
    // second at most.
    double const step = seconds > 0.0 ? std::min(seconds, 1.0) : 0.0;
    // Compared as linear floats, so that a peak given as the float nearest the threshold
    // counts as at it (the decibels of a float round either way).
    auto const thresholdGain = static_cast<float>(std::pow(10.0, options.thresholdDb / 20.0));
    bool const loud = peak > 0.0f && peak >= thresholdGain;
    if (loud)
        quietSeconds = 0.0;
    else
        quietSeconds += step;
    // Short pauses still count as practice. The small margin absorbs rounding in the sum: three
    // steps of 0.1 add up to slightly more than 0.3.
    bool const practising = quietSeconds <= options.graceSeconds + 0.000001;
    if (practising != playing) {
        playing = practising;
        ++revisionCount;
    }
    if (step <= 0.0 || !practising) return;

    // Looked up at each tick, so practice that runs past midnight continues in the new day's
    // entry.
    Day& day = todayEntry();
    day.seconds += step;
    day.presets[presetName] += step;
    // Only loud ticks raise the best values: the grace period is not playing at a tempo.
    if (loud) {
        if (std::isfinite(reached.tempo)) day.tempo = std::max(day.tempo, reached.tempo);
        if (std::isfinite(reached.speed)) day.speed = std::max(day.speed, reached.speed);
    }
    dirty = true;
    unsavedSeconds += step;
    unannouncedSeconds += step;
    if (unannouncedSeconds >= announceSeconds) {
        unannouncedSeconds = 0.0;
        ++revisionCount;
    }
    // A failed save leaves unsavedSeconds as it is, so the next practising tick tries again.
    if (unsavedSeconds >= options.saveSeconds) (void)save();
}

void PracticeLog::addEarSession(std::string kind, int asked, int right, double seconds, EarItems items) {
    Day& day = todayEntry();
    // A full day gives up its oldest session for the new one.
    if (day.ear.size() >= maxSessionsPerDay) day.ear.erase(day.ear.begin());
    EarSession session;
    session.kind = std::move(kind);
    session.asked = std::clamp(asked, 1, 10000);
    // Needs the clamped `asked` as its upper bound: 12 right of 10 is stored as 10.
    session.right = std::clamp(right, 0, session.asked);
    session.seconds = std::isfinite(seconds) && seconds >= 0.0 ? std::min(seconds, 86400.0) : 0.0;
    session.items = std::move(items);
    day.ear.push_back(std::move(session));
    dirty = true;
    ++revisionCount;
    (void)save();
}

void PracticeLog::clear() {
    days.clear();
    // Otherwise the destructor's save would write a file again after it was removed. The goal is
    // not cleared, so when one is set the file is written anew below to keep it.
    dirty = false;
    unsavedSeconds = 0.0;
    unannouncedSeconds = 0.0;
    ++revisionCount;
    bool removed = true;
    if (!options.path.empty()) {
        std::error_code failed;
        if (options.removeFile)
            failed = options.removeFile(options.path);
        else
            std::filesystem::remove(options.path, failed);
        removed = !failed;
    }
    // A file that stayed would bring the old days back at the next start: an empty log
    // takes its place, retried like any failed save.
    if (goalMinutes >= 1 || !removed) {
        dirty = true;
        (void)save();
    }
}

void PracticeLog::setGoal(int minutes) {
    std::int32_t const goal = std::clamp(minutes, 0, maxGoalMinutes);
    // An unchanged goal causes neither a write nor a new revision.
    if (goal == goalMinutes) return;
    goalMinutes = goal;
    dirty = true;
    ++revisionCount;
    (void)save();
}

void listen(PracticeLog& log, Engine& engine, Sources const& sources, double seconds) {
    Document const& session = engine.session();
    json const* preset = session.find("/ui/presetName");
    std::string const presetName = preset != nullptr && preset->is_string() ? preset->get<std::string>() : std::string();
    Reached reached;
    SpeedTrainer::Shown const shown = sources.trainer().shown();
    // Only a running trainer reports a value. It is a speed when the trainer drives the backing
    // and a tempo otherwise; the one not set keeps its default.
    if (shown.status == static_cast<std::uint8_t>(SpeedTrainer::Status::running)) {
        if (jsonRead::isText(session.find("/transport/trainer/drive"), "backing"))
            reached.speed = shown.value;
        else
            reached.tempo = shown.value;
    }
    log.tick(seconds, engine.takePracticePeak(), presetName, reached);
}

}  // namespace kv::practice
