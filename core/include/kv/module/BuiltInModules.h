#pragma once

#include <memory>
#include <vector>

#include "kv/module/ModuleFactory.h"
#include "kv/module/ModuleInstanceOf.h"

namespace kv {

namespace detail {
template <typename T>
std::unique_ptr<ModuleInstance> createModuleInstance() {
    return std::make_unique<ModuleInstanceOf<T>>();
}
}  // namespace detail

/// The factory of a module class: its static info, a create function that captures
/// nothing, and no holder (the info's storage is static).
template <typename T>
ModuleFactory factoryFor() {
    return ModuleFactory(T::info, &detail::createModuleInstance<T>);
}

namespace detail {

/// The built-in module types, in registration order. A function-local static, so that a
/// registration from any file's static initialiser finds it ready. Written only during
/// static initialisation; read (and copied by the registry) afterwards.
std::vector<ModuleFactory>& builtInFactories();

/// Appends the factory of T to the built-in list; returns true. Called from static
/// initialisation through KV_REGISTER_BUILT_IN.
template <typename T>
bool addBuiltIn() {
    builtInFactories().push_back(factoryFor<T>());
    return true;
}

}  // namespace detail
}  // namespace kv

#define KV_DETAIL_REGISTERED_NAME_JOIN(n) kvModuleRegistered##n
#define KV_DETAIL_REGISTERED_NAME(n) KV_DETAIL_REGISTERED_NAME_JOIN(n)

/// Registers a built-in module class once, at namespace scope of its source file, before
/// main runs: a file-local bool named kvModuleRegistered<n> is initialised with
/// addBuiltIn<T>. Registration order is the order of the module sources' static
/// initialisers, which the link order (the sorted source list of the engine's object
/// library) decides. The name counts uses of the macro rather than lines, so that sources
/// compiled together in one batch never clash.
#define KV_REGISTER_BUILT_IN(T)                                                                         \
    namespace {                                                                                         \
    [[maybe_unused]] bool const KV_DETAIL_REGISTERED_NAME(__COUNTER__) = ::kv::detail::addBuiltIn<T>(); \
    }
