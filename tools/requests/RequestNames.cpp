// Writes the page's module of every request name that some owner binds, with the owner
// that answers it (or, for a name only refused, the engine that refuses it), and the map
// of their argument and reply types that the bridge package refines. It refuses to write
// anything while the owners disagree.
// Usage: kv_request_names <file.ts>

#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kv/app/RequestOwners.h"

namespace {

struct Named {
    std::string_view name;
    std::string_view owner;
};

/// Each name once, in the order a request meets the owners, with the owner that answers
/// it, or the one that stands in when nobody does.
std::vector<Named> namesWithOwners(std::vector<kv::protocol::OwnerBindings> const& owners) {
    std::vector<Named> named;
    std::map<std::string_view, std::size_t, std::less<>> at;
    for (auto const& owner : owners)
        for (auto const& binding : owner.bindings) {
            if (binding.role == kv::protocol::Role::passesOn) continue;
            auto const [found, fresh] = at.emplace(binding.name, named.size());
            if (fresh)
                named.push_back({binding.name, owner.owner});
            else if (binding.role == kv::protocol::Role::answers)
                named[found->second].owner = owner.owner;
        }
    return named;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kv_request_names <file.ts>\n";
        return 2;
    }
    std::vector<kv::protocol::OwnerBindings> const owners = kv::app::requestOwners();
    if (std::vector<std::string> const faults = kv::protocol::bindingFaults(owners); !faults.empty()) {
        for (std::string const& fault : faults) std::cerr << "kv_request_names: " << fault << "\n";
        return 1;
    }
    std::vector<Named> const named = namesWithOwners(owners);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "// Made by the build (tools/requests) from the request tables of the engine, the host's\n"
        << "// page session and the app: do not edit.\n\n"
        << "/** Every request some owner binds, with the owner that answers it. */\n"
        << "export const boundRequests = [\n";
    for (Named const& entry : named)
        out << "  { name: '" << entry.name << "', owner: '" << entry.owner << "' },\n";
    out << "] as const;\n\n"
        << "export type RequestName = (typeof boundRequests)[number]['name'];\n\n"
        << "/** Argument and reply of each request, as far as the engine's side knows them. */\n"
        << "export interface BoundRequestTypes {\n";
    for (Named const& entry : named)
        out << "  '" << entry.name << "': { argument: unknown; reply: unknown };\n";
    out << "}\n";
    out.close();
    if (!out) {
        std::cerr << "kv_request_names: could not write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
