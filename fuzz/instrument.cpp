// Sampler instrument files: the reader's checks, the note table and the summary, with a
// reader beside the file that serves one small WAV under any name it is asked for.

#include "FuzzTarget.h"
#include "AssetKind.h"
#include "FuzzInput.h"

#include <array>
#include <cstring>
#include <vector>

namespace {

std::vector<std::byte> tinyWav() {
    // 8 frames of mono 16-bit PCM at 44.1 kHz.
    static constexpr std::array<unsigned char, 60> bytes{
        'R', 'I', 'F', 'F', 52, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
        1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a',
        16, 0, 0, 0, 0, 0, 0, 16, 0, 32, 0, 16, 0, 0, 0, 240, 0, 224, 0, 240};
    std::vector<std::byte> out(bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

}  // namespace

KV_FUZZ_TARGET(instrument) {
    kv::DecodeContext context;
    context.sampleRate = 48000.0;
    context.related = [](std::string_view name, std::string& error) -> std::optional<std::vector<std::byte>> {
        if (name.size() % 5 == 4) {  // some names are missing, as on a real disk
            error = "\"" + std::string(name) + "\" was not found beside it";
            return std::nullopt;
        }
        return tinyWav();
    };
    kv::fuzz::decodeAsKind("instrument", kv::fuzz::bytesOf(data, size), context);
    return 0;
}
