// Every owner of page requests in the app binds its names once, and each name is answered
// by one owner, whichever way a request comes in.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/app/RequestOwners.h"
#include "kv/protocol/Requests.h"

namespace kv::app {
namespace {

using protocol::Binding;
using protocol::OwnerBindings;
using protocol::Role;

/// The owner that answers the name, or "" when none does.
std::string answererOf(std::vector<OwnerBindings> const& owners, std::string_view name) {
    // Bindings with another role are skipped and the first answering owner wins, so this cannot
    // show that a name has two; bindingFaults covers that.
    for (OwnerBindings const& owner : owners)
        for (Binding const& binding : owner.bindings)
            if (binding.name == name && binding.role == Role::answers) return std::string(owner.owner);
    // Matches no owner expected below, so an unanswered name fails its comparison.
    return {};
}

TEST(RequestOwners, NoNameIsAnsweredTwice) {
    // Comparing with an empty list, not just testing for emptiness, prints the fault texts on
    // failure.
    EXPECT_EQ(protocol::bindingFaults(requestOwners()), std::vector<std::string>{});
}

TEST(RequestOwners, ADoubledTableIsCaught) {
    std::vector<OwnerBindings> owners = requestOwners();
    // An owner that binds a name the engine answers already, and one it binds twice.
    owners.push_back({"a copy of the engine", {{"preset.list", Role::answers}}, {"setlist.open"}});
    // Only preset.list is among the copy's bindings; setlist.open stands in its separate list of
    // names bound twice, so it is not also reported as answered by two owners.
    std::vector<std::string> const faults = protocol::bindingFaults(owners);
    // The order counts: names bound twice come before names with two answerers, and the engine is
    // named before the copy, which was added last.
    EXPECT_EQ(faults, (std::vector<std::string>{
                          "'setlist.open' is bound twice by a copy of the engine",
                          "'preset.list' is answered by the engine and by a copy of the engine"}));
}

TEST(RequestOwners, EachSharedTableIsAnsweredByItsPart) {
    std::vector<OwnerBindings> const owners = requestOwners();
    namespace requests = protocol::requests;
    // Pairs a whole table of names with the one owner that must answer each of them; two tables
    // may share an owner.
    struct Row {
        std::span<std::string_view const> names;
        char const* owner;
    };
    for (Row const& row :
         {Row{requests::recorderRequests, "the recorder"}, Row{requests::catcherRequests, "the recorder"},
          Row{requests::practiceRequests, "the practice log"},
          Row{requests::backingRequests, "the backing track"}, Row{requests::updateRequests, "the updater"},
          Row{requests::matchRequests, "the tone matcher"}, Row{requests::setlistRequests, "the engine"},
          Row{requests::presetExtraRequests, "the engine"}})
        for (std::string_view name : row.names) EXPECT_EQ(answererOf(owners, name), row.owner) << name;
    // The first entry spells out std::pair to give the list its element type. A prefix does not
    // settle the owner: practice.export belongs to the app, not the practice log, and app.licences
    // to the session.
    for (auto const& [name, owner] : {std::pair{"audio.get", "the app"},
                                      {"practice.export", "the app"},
                                      {"app.setMenu", "the app"},
                                      {"app.licences", "the session"},
                                      {"feedback.send", "the session"},
                                      {"feed.refresh", "the session"},
                                      {"engine.connect", "the engine"},
                                      {"diagnostics.report", "the engine"},
                                      {"pack.install", "the engine"}})
        EXPECT_EQ(answererOf(owners, name), owner) << name;
}

}  // namespace
}  // namespace kv::app
