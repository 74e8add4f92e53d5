#pragma once

#include "kv/module/ModuleInfo.h"
#include "kv/module/ModuleInstance.h"

#include <functional>
#include <memory>
#include <utility>

namespace kv {

/// One module type: its description and the function that creates instances of it.
/// A value type, built and read on the control thread. Copies share `holder`, which
/// keeps alive the storage that a run-time composed `info` views (empty for built-in
/// modules, whose storage is static); instances made by `create` share it too.
struct ModuleFactory {
    using Create = std::function<std::unique_ptr<ModuleInstance>()>;

    ModuleInfo info;
    /// A new, unprepared instance whose description equals `info`. May be empty: such a
    /// factory can be stored and copied, but the registry refuses it.
    Create create;
    std::shared_ptr<void const> holder;

    ModuleFactory() = default;
    ModuleFactory(ModuleInfo info_, Create create_, std::shared_ptr<void const> holder_ = {})
        : info(info_), create(std::move(create_)), holder(std::move(holder_)) {}
    ModuleFactory(ModuleFactory const&) = default;
    ModuleFactory& operator=(ModuleFactory const&) = default;
    /// Leaves the source's create and holder empty (not merely unspecified).
    ModuleFactory(ModuleFactory&& other) noexcept
        : info(other.info), create(std::exchange(other.create, nullptr)), holder(std::move(other.holder)) {}
    ModuleFactory& operator=(ModuleFactory&& other) noexcept {
        if (this != &other) {
            info = other.info;
            create = std::exchange(other.create, nullptr);
            holder = std::move(other.holder);
        }
        return *this;
    }
    /// Members go in reverse order: `holder` is released before `create` is destroyed.
    ~ModuleFactory() = default;
};

}  // namespace kv
