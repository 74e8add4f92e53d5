#include "kv/module/ParamList.h"

namespace kv {

Param* ParamList::find(std::string_view id) const noexcept {
    for (Param* p : entries)
        if (p->id == id) return p;
    return nullptr;
}

std::vector<std::string> ParamList::problems() const {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Param const& p = *entries[i];
        std::string const label = "'" + std::string(p.id) + "'";
        if (p.id.empty()) {
            found.push_back("a parameter has no id");
        } else {
            for (std::size_t earlier = 0; earlier < i; ++earlier) {
                if (entries[earlier]->id == p.id) {
                    found.push_back(label + " is used by more than one parameter");
                    break;
                }
            }
        }
        if (p.name.empty()) found.push_back(label + " has no name");
        // Written as negations so that NaN bounds fail them.
        if (!(p.min < p.max)) found.push_back(label + " has a range whose minimum is not below its maximum");
        if (p.mapping == ParamMapping::logarithmic && p.min <= 0.0f)
            found.push_back(label + " has a logarithmic range that does not start above zero");
        if (!(p.min <= p.defaultValue && p.defaultValue <= p.max))
            found.push_back(label + " has a default outside its range");
        if (p.kind == ParamKind::choice && p.choices.empty())
            found.push_back(label + " is a choice with no options");
    }
    return found;
}

}  // namespace kv
