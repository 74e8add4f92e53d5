#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace kv::test {

/// Nests `levels` arrays: "[[[...]]]".
inline std::string nestedArraysText(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

/// A value nesting `levels` arrays, built without recursion (and freed without it: the
/// JSON library frees iteratively).
template <typename Json>
Json nestedArrays(std::size_t levels) {
    Json root = Json::array();
    Json* inner = &root;
    for (std::size_t i = 1; i < levels; ++i) {
        inner->push_back(Json::array());
        inner = &inner->back();
    }
    return root;
}

/// Runs `work` to its end on a thread with a stack of `bytes` (a worker or host thread
/// may have far less than the main thread's 8 MiB), so that recursion over a deep value
/// overflows there long before it would on the main thread.
inline void runOnSmallStack(std::function<void()> const& work, std::size_t bytes = 512 * 1024) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, bytes);
    pthread_t thread;
    auto const entry = [](void* argument) -> void* {
        (*static_cast<std::function<void()> const*>(argument))();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, entry, const_cast<std::function<void()>*>(&work)) == 0)
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

}  // namespace kv::test
