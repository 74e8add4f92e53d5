/*
 * Joins the recorder's values to WavWriter and the system clock, as small stateless steps that
 * report failure by their return value.
 */
#include "TakeFiles.h"

#include <chrono>
#include <span>

namespace kv::record::detail {

double secondsNow() {
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    // The count is cut to whole microseconds before the division, so 1500000 gives 1.5.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) / 1e6;
}

bool openWav(WavWriter& writer, std::filesystem::path const& path, std::uint64_t channels, double sampleRate,
             std::string& error) {
    std::string message;
    if (writer.open(path, static_cast<unsigned>(channels), sampleRate, message)) return true;
    // A header the disk refused leaves no message of its own.
    error = message.empty() ? "could not write " + path.string() : message;
    return false;
}

bool writeLanes(WavWriter& writer, std::array<std::vector<float>, 2> const& lanes) {
    std::array<std::span<float const>, 2> const spans{lanes[0], lanes[1]};
    // The spans only point into the vectors, so no samples are copied to pass them.
    return writer.write(spans);
}

}  // namespace kv::record::detail
