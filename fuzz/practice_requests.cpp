// Links: app
// The practice log's requests, in sequences: each record is an operation byte, a length
// byte and that many bytes of the argument's JSON. Operations: the six requests, an
// unknown name, a tick of practice ({"preset", "seconds", "peak", "tempo", "speed"}) and
// a move of the date ({"days": n}). Every reply is an object with "ok" whose text can be
// written; every CSV line parses back into six fields, and no field starts with =, +,
// -, @, a tab or a carriage return.

#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/JsonRead.h"
#include "kv/practice/PracticeDates.h"
#include "kv/practice/PracticeLog.h"

namespace {

/// The fields of each CRLF-ended line of a CSV text (RFC 4180 quoting); nothing when the
/// text does not end a line or a quoted field is left open.
std::optional<std::vector<std::vector<std::string>>> csvRows(std::string const& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, wasQuoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (quoted) {
            if (c != '"') {
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"' && field.empty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
            wasQuoted = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::move(field));
            rows.push_back(std::move(row));
            field.clear();
            row.clear();
            wasQuoted = false;
            ++i;
        } else {
            if (wasQuoted || c == '"' || c == '\n' || c == '\r') return std::nullopt;
            field += c;
        }
    }
    if (quoted || !field.empty() || !row.empty()) return std::nullopt;
    return rows;
}

void checkCsv(std::string const& text) {
    std::optional<std::vector<std::vector<std::string>>> const rows = csvRows(text);
    if (!rows || rows->empty()) std::abort();
    for (std::vector<std::string> const& row : *rows) {
        if (row.size() != 6) std::abort();
        for (std::string const& field : row)
            if (!field.empty() && std::string_view("=+-@\t\r").find(field[0]) != std::string_view::npos) std::abort();
    }
}

}  // namespace

KV_FUZZ_TARGET(practice_requests) {
    std::string today = "2024-03-09";
    kv::practice::PracticeOptions options;
    options.today = [&today] { return today; };
    kv::practice::PracticeLog log(std::move(options));
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::uint8_t const operation = data[at] % 9;
        std::size_t const length = std::min<std::size_t>(data[at + 1], size - at - 2);
        kv::json const argument = kv::parseJsonOrDiscarded(kv::fuzz::textOf(data + at + 2, length));
        at += 2 + length;
        if (operation == 7) {
            log.tick(kv::jsonRead::floatOr(argument, "seconds", 0.0f), kv::jsonRead::floatOr(argument, "peak", 0.0f),
                     kv::jsonRead::text(argument, "preset"),
                     {.tempo = kv::jsonRead::floatOr(argument, "tempo", 0.0f),
                      .speed = kv::jsonRead::floatOr(argument, "speed", 0.0f)});
            continue;
        }
        if (operation == 8) {
            auto const days = static_cast<int>(kv::jsonRead::floatOr(argument, "days", 0.0f));
            // Only to dates the log reads back (years 0000 to 9999).
            std::optional<std::string> const moved =
                days >= -400 && days <= 400 ? kv::practice::dateAfter(today, days) : std::nullopt;
            if (moved && kv::practice::daysOf(*moved)) today = *moved;
            continue;
        }
        std::string_view const name =
            operation < kv::practice::requestNames.size() ? kv::practice::requestNames[operation] : "practice.other";
        kv::json const reply = log.handle(name, argument.is_discarded() ? kv::json() : argument);
        if (!reply.is_object() || !reply.contains("ok")) std::abort();
        (void)reply.dump();
    }
    checkCsv(log.csv());
    return 0;
}
