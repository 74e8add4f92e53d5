// Neural capture files: the streaming pre-scan, the layout and network checks, the
// weights and the building of the network, as an asset load runs them.

#include "AssetKind.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    kv::fuzz::decodeAsKind("nam", kv::fuzz::bytesOf(data, size), kv::DecodeContext{});
    return 0;
}
