// Base64 text (state blobs inside session files): decoding, and the round trip of
// whatever decodes.

#include "FuzzTarget.h"
#include "kv/base/Base64.h"

#include <cstdlib>

#include "FuzzInput.h"

KV_FUZZ_TARGET(base64) {
    auto const decoded = kv::decodeBase64(kv::fuzz::textOf(data, size));
    if (!decoded) return 0;
    auto const again = kv::decodeBase64(kv::encodeBase64(*decoded));
    if (!again || *again != *decoded) std::abort();  // what decodes must survive a round trip
    return 0;
}
