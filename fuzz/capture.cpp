// Neural capture files: the streaming pre-scan, the layout and network checks, the
// weights and the building of the network, as an asset load runs them.

#include "FuzzTarget.h"
#include "AssetKind.h"
#include "FuzzInput.h"

KV_FUZZ_TARGET(capture) {
    kv::fuzz::decodeAsKind("nam", kv::fuzz::bytesOf(data, size), kv::DecodeContext{});
    return 0;
}
