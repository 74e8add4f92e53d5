// Drum groove files, through their asset kind.

#include "FuzzTarget.h"
#include "AssetKind.h"
#include "FuzzInput.h"

KV_FUZZ_TARGET(drums) {
    kv::fuzz::decodeAsKind("drums", kv::fuzz::bytesOf(data, size), kv::DecodeContext{});
    return 0;
}
