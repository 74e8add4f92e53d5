#pragma once

#include "kv/module/Param.h"

#include <boost/pfr/core.hpp>
#include <boost/pfr/tuple_size.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv {

/// Calls f on every field of a module's `Params` record, in declaration order. The
/// record is an aggregate (default member initialisers, no user-declared constructor)
/// whose fields are all parameters; no hand-written list is needed.
template <typename Params, typename F>
void forEachParam(Params& params, F&& f) {
    static_assert(std::is_aggregate_v<Params>,
                  "a Params record is an aggregate: default member initialisers, no constructor");
    boost::pfr::for_each_field(params, [&f](auto& field) {
        static_assert(std::is_base_of_v<Param, std::remove_cvref_t<decltype(field)>>,
                      "every field of a Params record is a parameter (FloatParam, IntParam, "
                      "ChoiceParam, BoolParam or TriggerParam)");
        f(static_cast<Param&>(field));
    });
}

/// The ordered parameters of one module instance: non-owning pointers to Params that
/// live in the module's record or in the instance itself, which outlive the list.
/// Built on the control thread; immutable afterwards, so any thread may read it.
class ParamList {
public:
    ParamList() = default;

    /// The fields of a `Params` record, in declaration order.
    template <typename Params>
    explicit ParamList(Params& params) {
        entries.reserve(boost::pfr::tuple_size_v<Params>);
        forEachParam(params, [this](Param& p) { entries.push_back(&p); });
    }

    /// Appends one parameter; control thread, while the list is being built.
    void append(Param* param) { entries.push_back(param); }

    /// The first parameter whose id equals `id` byte for byte, or null. A linear scan
    /// (lists are short); no allocation, so the audio thread may call it.
    Param* find(std::string_view id) const noexcept;

    /// Every mistake in the specs, one text each, in list order; empty when sound.
    std::vector<std::string> problems() const;

    std::size_t size() const noexcept { return entries.size(); }
    bool empty() const noexcept { return entries.empty(); }
    Param* operator[](std::size_t index) const noexcept { return entries[index]; }
    auto begin() const noexcept { return entries.begin(); }
    auto end() const noexcept { return entries.end(); }

private:
    std::vector<Param*> entries;
};

}  // namespace kv
