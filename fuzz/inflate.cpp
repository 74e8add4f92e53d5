// Raw DEFLATE streams. zlib, stricter than our decoder, is the reference: whatever it
// inflates, ours must inflate to the same bytes, or refuse only because of the limit; and
// no output ever passes the limit. The first byte picks the limit, the rest is the stream.

#include "FuzzTarget.h"
#include "kv/zip/Inflate.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "FuzzInput.h"

namespace {

constexpr std::size_t referenceRoom = 1u << 20;

/// zlib's output when it decodes a whole stream into at most `referenceRoom` bytes.
std::optional<std::vector<unsigned char>> zlibInflate(std::uint8_t const* data, std::size_t size) {
    static std::vector<unsigned char> room(referenceRoom);
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = uInt(size);
    stream.next_out = room.data();
    stream.avail_out = uInt(room.size());
    int const result = ::inflate(&stream, Z_FINISH);
    std::size_t const produced = stream.total_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
    return std::vector<unsigned char>(room.begin(), room.begin() + std::ptrdiff_t(produced));
}

}  // namespace

KV_FUZZ_TARGET(inflate) {
    if (size < 1) return 0;
    std::uint8_t const mode = data[0];
    ++data, --size;
    auto const reference = zlibInflate(data, size);
    std::uint64_t limit = referenceRoom;
    if (reference && mode % 4 == 1) limit = reference->size();
    if (reference && mode % 4 == 2 && !reference->empty()) limit = reference->size() - 1;
    if (mode % 4 == 3) limit = mode / 4u;

    std::string error;
    auto const ours = kv::zip::inflate(kv::fuzz::bytesOf(data, size), limit, error);
    if (ours && ours->size() > limit) std::abort();
    if (!reference) return 0;
    if (reference->size() <= limit) {
        if (!ours || ours->size() != reference->size()) std::abort();
        if (!reference->empty() && std::memcmp(ours->data(), reference->data(), reference->size()) != 0) std::abort();
    } else if (ours || error != "it inflates to more than it should") {
        std::abort();
    }
    return 0;
}
