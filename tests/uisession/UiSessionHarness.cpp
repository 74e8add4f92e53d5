/*
 * Helpers shared by the session tests: running the GLib main loop for a bounded time, so that work
 * handed back by other threads is carried out, and building a small pack archive in memory.
 */
#include "UiSessionHarness.h"

#include <glib.h>

#include "TempFolder.h"
#include "kv/zip/WriteStored.h"

namespace kv::test {

// Returned by reference, so whoever sets up the display can store its name here.
std::string& sessionDisplay() {
    static std::string display;
    return display;
}

bool spinMainUntil(std::function<bool()> const& done) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // The iteration does not block, so the condition and the time limit are looked at again at
        // least every millisecond or so; the sleep keeps an idle loop from taking a whole core.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

void spinMainFor(std::chrono::milliseconds duration) {
    auto const end = std::chrono::steady_clock::now() + duration;
    // The limit of spinMainUntil holds here too, so a duration above 30 seconds is cut short.
    spinMainUntil([&] { return std::chrono::steady_clock::now() >= end; });
}

std::vector<std::byte> packArchive(std::string const& id, bool native) {
    // The id is put into the JSON as it is, so it must not hold quotes or backslashes.
    std::string header = R"({"id": ")" + id + R"(", "name": "Boosts of )" + id +
                         R"(", "version": "1.0", "author": "A", "license": "L")";
    if (native) header += R"(, "native": {"linux": "lib/boost.so"})";
    header += "}";
    std::vector<zip::StoredFile> files{
        {"pack.json", byteVector(header)},
        {"modules/boost.json", byteVector(R"({"id": ")" + id + R"(.boost", "name": "B", "base": "core.utility.gain"})")},
        {"faces/box.json", byteVector(R"({"face": ")" + id + R"("})")}};
    if (native) files.push_back({"lib/boost.so", byteVector("not a library")});
    return *zip::writeStored(files);
}

}  // namespace kv::test
