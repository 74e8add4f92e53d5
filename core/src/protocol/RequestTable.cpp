/*
 * Checks the owners' request bindings against each other and returns a sentence per fault, or an
 * empty list when they agree. A first pass notes who answers or stands in for each name; a second
 * looks for names passed on to nobody.
 */
#include "kv/protocol/RequestTable.h"

#include <map>

namespace kv::protocol {

std::vector<std::string> bindingFaults(std::span<OwnerBindings const> owners) {
    std::vector<std::string> faults;
    std::map<std::string_view, std::string_view, std::less<>> answeredBy;
    std::map<std::string_view, bool, std::less<>> served;  // answered, or stood in for
    for (OwnerBindings const& owner : owners) {
        for (std::string_view name : owner.doubled)
            faults.push_back("'" + std::string(name) + "' is bound twice by " + std::string(owner.owner));
        for (Binding const& binding : owner.bindings) {
            if (binding.role == Role::passesOn) continue;
            served[binding.name] = true;
            if (binding.role != Role::answers) continue;
            // Emplace keeps the first owner, so a third one answering the same name is reported
            // against the first, not the second.
            auto const [first, fresh] = answeredBy.emplace(binding.name, owner.owner);
            if (!fresh)
                faults.push_back("'" + std::string(binding.name) + "' is answered by " +
                                 std::string(first->second) + " and by " + std::string(owner.owner));
        }
    }
    // Needs the finished served map, since a name may be answered by an owner later in the list.
    for (OwnerBindings const& owner : owners)
        for (Binding const& binding : owner.bindings)
            if (binding.role == Role::passesOn && !served.contains(binding.name))
                faults.push_back(std::string(owner.owner) + " hands '" + std::string(binding.name) +
                                 "' on, but nobody answers it");
    return faults;
}

}  // namespace kv::protocol
