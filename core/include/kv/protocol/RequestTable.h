#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// Every owner of page requests (the endpoint, the host's session, the app's parts and the
/// parts they hand requests to) routes them through one table it binds once; what was
/// bound is a list that the build checks and hands to the page.
namespace kv::protocol {

/// The one refusal of a name its table does not bind.
inline std::string unknownRequest(std::string_view name) {
    return "unknown request '" + std::string(name) + "'";
}

/// How an owner stands to a name it binds.
enum class Role : std::uint8_t {
    answers,   ///< it answers the request: no other owner may
    standsIn,  ///< it answers only for a host that has no owner of the request
    passesOn,  ///< it adds to the request, or picks its owner, and hands it on
};

struct Binding {
    std::string_view name;
    Role role = Role::answers;
};

/// What one owner binds, in binding order, and any name it tried to bind twice.
struct OwnerBindings {
    std::string_view owner;
    std::vector<Binding> bindings;
    std::vector<std::string_view> doubled;
};

/// One sentence per fault: a name answered by two owners (or bound twice by one), or
/// handed on without anyone to answer it. Empty when the owners agree.
std::vector<std::string> bindingFaults(std::span<OwnerBindings const> owners);

/// Name to handler. The names are views: bind only literals and the constant tables of
/// `requests`, which outlive every table.
template <typename Handler>
class RequestTable {
public:
    explicit RequestTable(std::string_view owner) : ownerName(owner) {}

    /// A second binding of a name is ignored and recorded, for `bindingFaults` to report.
    RequestTable& bind(std::string_view name, Handler handler, Role role = Role::answers) {
        if (!handlers.emplace(name, std::move(handler)).second) {
            twice.push_back(name);
            return *this;
        }
        order.push_back({name, role});
        return *this;
    }
    template <std::size_t count>
    RequestTable& bind(std::array<std::string_view, count> const& names, Handler const& handler,
                       Role role = Role::answers) {
        for (std::string_view name : names) bind(name, handler, role);
        return *this;
    }
    RequestTable& bind(std::initializer_list<std::string_view> names, Handler const& handler,
                       Role role = Role::answers) {
        for (std::string_view name : names) bind(name, handler, role);
        return *this;
    }

    /// The handler of an exactly matching name; null when it is not bound.
    Handler const* find(std::string_view name) const {
        auto const found = handlers.find(name);
        return found == handlers.end() ? nullptr : &found->second;
    }

    OwnerBindings bound() const { return {ownerName, order, twice}; }
    std::string_view owner() const { return ownerName; }

private:
    std::string_view ownerName;
    std::map<std::string_view, Handler, std::less<>> handlers;
    std::vector<Binding> order;
    std::vector<std::string_view> twice;
};

}  // namespace kv::protocol
