#include "UiSessionHarness.h"

#include <glib.h>

namespace kv::test {

std::string& sessionDisplay() {
    static std::string display;
    return display;
}

bool spinMainUntil(std::function<bool()> const& done) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

void spinMainFor(std::chrono::milliseconds duration) {
    auto const end = std::chrono::steady_clock::now() + duration;
    spinMainUntil([&] { return std::chrono::steady_clock::now() >= end; });
}

}  // namespace kv::test
