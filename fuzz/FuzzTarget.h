#pragma once

// Every fuzz target is compiled into one executable (links are most of a target's build
// time); each fuzz_<name> is a link to it, and the name it is started under picks the target.
//   KV_FUZZ_TARGET(name) { ... }      the target's body, given data and size
//   KV_FUZZ_INITIALIZE(name) { ... }  optional: runs once before the first input

#include <cstddef>
#include <cstdint>

namespace kv::fuzz {

using TestOneInput = int (*)(std::uint8_t const* data, std::size_t size);
using Initialize = void (*)();

// Records the target under its name at start-up.
struct TargetRegistration {
    TargetRegistration(char const* name, TestOneInput run) noexcept;
    TargetRegistration(char const* name, Initialize initialize) noexcept;
};

}  // namespace kv::fuzz

#define KV_FUZZ_TARGET(name)                                                                  \
    static int kvFuzzTarget_##name(std::uint8_t const* data, std::size_t size);               \
    static kv::fuzz::TargetRegistration const kvFuzzTargetRegistration_##name{#name,          \
                                                                              kvFuzzTarget_##name}; \
    static int kvFuzzTarget_##name(std::uint8_t const* data, std::size_t size)

#define KV_FUZZ_INITIALIZE(name)                                                              \
    static void kvFuzzInitialize_##name();                                                    \
    static kv::fuzz::TargetRegistration const kvFuzzInitializeRegistration_##name{            \
        #name, kvFuzzInitialize_##name};                                                      \
    static void kvFuzzInitialize_##name()
