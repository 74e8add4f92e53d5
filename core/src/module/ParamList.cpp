/*
 * Looks parameters up by id and checks the list for mistakes in their specs. problems() collects a
 * message for each broken rule instead of stopping at the first, so one parameter can add several;
 * an empty result means the checks found nothing.
 */
#include "kv/module/ParamList.h"

namespace kv {

namespace {
// Built by appending: g++ 12 at -O3 misreports operator+ on short strings (-Wrestrict).
std::string message(std::string_view id, char const* problem) {
    std::string text;
    text.reserve(id.size() + 80);
    text.push_back('\'');
    text.append(id);
    text.push_back('\'');
    text.append(problem);
    return text;
}
}  // namespace

Param* ParamList::find(std::string_view id) const noexcept {
    // A linear scan by exact match; with a repeated id the first entry wins.
    for (Param* p : entries)
        if (p->id == id) return p;
    return nullptr;
}

std::vector<std::string> ParamList::problems() const {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Param const& p = *entries[i];
        if (p.id.empty()) {
            found.push_back("a parameter has no id");
        } else {
            for (std::size_t earlier = 0; earlier < i; ++earlier) {
                // Only the later entry is reported, and the break keeps it to one message: three
                // entries sharing an id give two.
                if (entries[earlier]->id == p.id) {
                    found.push_back(message(p.id, " is used by more than one parameter"));
                    break;
                }
            }
        }
        if (p.name.empty()) found.push_back(message(p.id, " has no name"));
        // Written as negations so that NaN bounds fail them.
        if (!(p.min < p.max))
            found.push_back(message(p.id, " has a range whose minimum is not below its maximum"));
        if (p.mapping == ParamMapping::logarithmic && p.min <= 0.0f)
            found.push_back(message(p.id, " has a logarithmic range that does not start above zero"));
        // Also catches a NaN default, as both comparisons are false for it.
        if (!(p.min <= p.defaultValue && p.defaultValue <= p.max))
            found.push_back(message(p.id, " has a default outside its range"));
        if (p.kind == ParamKind::choice && p.choices.empty())
            found.push_back(message(p.id, " is a choice with no options"));
    }
    return found;
}

}  // namespace kv
