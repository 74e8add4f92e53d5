// Drum groove files, through their asset kind.

#include "AssetKind.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    kv::fuzz::decodeAsKind("drums", kv::fuzz::bytesOf(data, size), kv::DecodeContext{});
    return 0;
}
