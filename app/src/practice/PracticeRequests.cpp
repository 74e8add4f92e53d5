/*
 * Answers the practice log's requests and builds the JSON that describes it. handle finds the
 * handler by name and checks the shape of the argument. Requests that answer the state run through
 * withDays, which checks 'days', makes the change and then calls state; the CSV and the ear
 * results are answered directly. state and earResults work everything out from `days` on each
 * call, so there are no stored totals to keep in step.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "kv/base/Json.h"
#include "kv/base/JsonRead.h"
#include "kv/practice/PracticeDates.h"
#include "kv/practice/PracticeLog.h"
#include "kv/protocol/Reply.h"

namespace kv::practice {

using protocol::answer;
using protocol::failure;

namespace {

constexpr int defaultDays = 30;
constexpr int maxDays = 366;
constexpr std::size_t maxEarEntries = 50;

/// The refusal of "practice.ear"'s arguments, or the empty text; checked in the order
/// the page is told of them.
std::string earProblem(json const& argument, PracticeLog::EarItems& items) {
    if (!detail::isEarKind(jsonRead::find(argument, "kind")))
        return "'practice.ear' needs 'kind', \"intervals\", \"chords\", \"scales\" or \"melodies\"";
    json const* asked = jsonRead::find(argument, "asked");
    if (asked == nullptr || !jsonRead::isWholeIn(*asked, 1, 10000))
        return "'asked' is the questions asked, 1 to 10000";
    json const* right = jsonRead::find(argument, "right");
    // 'asked' has passed its own check by now, so it can serve as the upper limit here.
    if (right == nullptr || !jsonRead::isWholeIn(*right, 0, asked->get<std::int64_t>()))
        return "'right' is the questions answered right, 0 to 'asked'";
    if (json const* seconds = jsonRead::find(argument, "seconds")) {
        if (!seconds->is_number() || !std::isfinite(seconds->get<double>()) || seconds->get<double>() < 0.0 ||
            seconds->get<double>() > 86400.0)
            return "'seconds' is 0 to 86400";
    }
    if (json const* given = jsonRead::find(argument, "items")) {
        std::string problem;
        // Passing a text for the problem selects the strict mode: one bad item refuses the whole
        // session. The cast fits, as 'asked' is at most 10000.
        items = detail::earItemsOf(*given, static_cast<std::int32_t>(asked->get<std::int64_t>()), &problem);
        if (!problem.empty()) return problem;
    }
    return {};
}

}  // namespace

protocol::RequestTable<PracticeLog::Handler> const& PracticeLog::requestTable() {
    // Built once, on the first call. Handlers get the log as a parameter and capture none, so one
    // table serves every PracticeLog.
    static protocol::RequestTable<Handler> const table = [] {
        protocol::RequestTable<Handler> t("the practice log");
        // Bound by position, not by name: the order here has to match practiceRequests, or a
        // handler would answer the wrong request.
        auto const [get, clear, setGoal, csv, ear, earResults] = protocol::requests::practiceRequests;
        // The requests that answer the state read the days it shows before anything else.
        auto const withDays =
            [](std::function<std::string(PracticeLog&, json const&, std::string const&)> change) {
                // The returned handler owns `change`, because the parameter is gone once withDays
                // has returned.
                return [change = std::move(change)](PracticeLog& log, json const& argument,
                                                    std::string const& quoted) {
                    int shownDays = defaultDays;
                    // Checked before the change runs, so that a "clear" with a bad 'days' is
                    // refused with the log still intact.
                    if (json const* given = jsonRead::find(argument, "days")) {
                        if (!jsonRead::isWholeIn(*given, 1, maxDays))
                            return failure(quoted + " takes 'days' from 1 to 366");
                        shownDays = given->get<int>();
                    }
                    // A change reports success with an empty text; any other text becomes the
                    // failure.
                    if (std::string problem = change(log, argument, quoted); !problem.empty())
                        return failure(std::move(problem));
                    // Read after the change, so the answer already shows its effect.
                    return answer(log.state(shownDays));
                };
            };
        t.bind(earResults,
               [](PracticeLog& log, json const&, std::string const&) { return answer(log.earResults()); });
        t.bind(csv, [](PracticeLog& log, json const&, std::string const&) {
            return answer({{"name", "Practice log " + log.today() + ".csv"}, {"csv", log.csv()}});
        });
        t.bind(get, withDays([](PracticeLog&, json const&, std::string const&) { return std::string(); }));
        t.bind(clear, withDays([](PracticeLog& log, json const&, std::string const&) {
                   log.clear();
                   return std::string();
               }));
        t.bind(setGoal, withDays([](PracticeLog& log, json const& argument, std::string const& quoted) {
                   json const* minutes = jsonRead::find(argument, "minutes");
                   // 'minutes' is required, and 0 is valid: it means no goal, and the streak then
                   // asks for one minute a day.
                   if (minutes == nullptr || !jsonRead::isWholeIn(*minutes, 0, maxGoalMinutes))
                       return quoted + " takes 'minutes' from 0 to " + std::to_string(maxGoalMinutes);
                   log.setGoal(minutes->get<int>());
                   return std::string();
               }));
        t.bind(ear, withDays([](PracticeLog& log, json const& argument, std::string const&) {
                   EarItems items;
                   // This has to pass before the reads below: they use operator[] on a const json,
                   // which needs 'kind', 'asked' and 'right' to exist.
                   if (std::string problem = earProblem(argument, items); !problem.empty()) return problem;
                   json const* seconds = jsonRead::find(argument, "seconds");
                   log.addEarSession(argument["kind"].get<std::string>(), argument["asked"].get<int>(),
                                     argument["right"].get<int>(),
                                     seconds != nullptr ? seconds->get<double>() : 0.0, std::move(items));
                   return std::string();
               }));
        return t;
    }();
    return table;
}

json PracticeLog::handle(std::string_view name, json const& argument) {
    Handler const* handler = requestTable().find(name);
    if (handler == nullptr) return failure(protocol::unknownRequest(name));
    std::string const quotedName = "'" + std::string(name) + "'";
    // Null passes, so a request can come without arguments.
    if (!argument.is_null() && !argument.is_object()) return failure(quotedName + " takes an object");
    return (*handler)(*this, argument, quotedName);
}

json PracticeLog::state(int shownDays) const {
    shownDays = std::clamp(shownDays, 1, maxDays);
    // Read once for the whole answer, so that midnight passing meanwhile cannot mix two days.
    std::string const now = today();

    json dayList = json::array();
    // Oldest day first: 3 shown days give the offsets -2, -1 and 0. Days without practice are
    // listed with 0 seconds.
    for (int i = shownDays - 1; i >= 0; --i) {
        // dateAfter gives nothing if a supplied `now` is not a date; today's row then still
        // carries it as it stands.
        std::string const date = dateAfter(now, -i).value_or(i == 0 ? now : std::string());
        dayList.push_back({{"date", date}, {"seconds", detail::tenths(secondsOn(date))}});
    }

    // A day still in progress does not break the streak: without enough today, the count
    // starts at yesterday.
    double const threshold = streakSeconds() - 0.05;
    // The threshold lies 0.05 seconds below the goal to agree with the rounded figures: with a
    // goal of 20 minutes, 1199.95 seconds is shown as 1200 and counts.
    std::optional<std::string> counted =
        secondsOn(now) >= threshold ? std::optional<std::string>(now) : dateAfter(now, -1);
    std::int64_t streak = 0;
    // Ends at the first day short of the threshold; a date missing from the log has 0 seconds, so
    // the walk back is finite. With nothing today but enough on the two days before, the streak is
    // 2.
    while (counted && secondsOn(*counted) >= threshold) {
        ++streak;
        counted = dateAfter(*counted, -1);
    }

    // The total and the preset ranking cover the whole log, not just the shown days.
    double total = 0.0;
    std::map<std::string, double> presetTotals;
    for (auto const& [date, day] : days) {
        total += day.seconds;
        for (auto const& [preset, seconds] : day.presets) presetTotals[preset] += seconds;
    }
    // A map cannot be ordered by its values, so the totals are copied out. The stable sort keeps
    // presets with equal time in order of name.
    std::vector<std::pair<std::string, double>> ranked(presetTotals.begin(), presetTotals.end());
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](auto const& a, auto const& b) { return a.second > b.second; });
    json presets = json::array();
    for (auto const& [preset, seconds] : ranked)
        presets.push_back({{"name", preset}, {"seconds", detail::tenths(seconds)}});

    json ear = json::array();
    // Newest first: days are walked back from today and each day's sessions from the end, where
    // addEarSession appends. The limit on entries therefore cuts off the oldest.
    for (int i = 0; i < shownDays && ear.size() < maxEarEntries; ++i) {
        std::optional<std::string> const date = dateAfter(now, -i);
        auto const found = date ? days.find(*date) : days.end();
        if (found == days.end()) continue;
        std::vector<EarSession> const& sessions = found->second.ear;
        for (auto session = sessions.rbegin(); session != sessions.rend() && ear.size() < maxEarEntries;
             ++session)
            ear.push_back({{"date", *date},
                           {"kind", session->kind},
                           {"asked", session->asked},
                           {"right", session->right},
                           {"seconds", detail::tenths(session->seconds)}});
    }

    return {{"today", now},
            {"days", std::move(dayList)},
            {"todaySeconds", detail::tenths(secondsOn(now))},
            {"totalSeconds", detail::tenths(total)},
            {"goalMinutes", goalMinutes},
            {"streak", streak},
            {"presets", std::move(presets)},
            {"playing", playing},
            {"ear", std::move(ear)}};
}

// Adds up each item's tallies over all days, separately for each kind. 10 asked with 7 right and 5
// asked with 5 right become 15 and 12. The map's order sorts the result by kind, then by item.
json PracticeLog::earResults() const {
    std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::int64_t>> sums;
    for (auto const& [date, day] : days)
        for (EarSession const& session : day.ear)
            for (auto const& [id, tally] : session.items) {
                // The first use of a key creates the pair with both sums at 0.
                auto& sum = sums[{session.kind, id}];
                sum.first += tally.asked;
                sum.second += tally.right;
            }
    json items = json::array();
    for (auto const& [key, sum] : sums)
        items.push_back(
            {{"kind", key.first}, {"item", key.second}, {"asked", sum.first}, {"right", sum.second}});
    return {{"items", std::move(items)}};
}

}  // namespace kv::practice
