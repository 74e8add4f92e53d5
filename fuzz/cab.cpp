// Cabinet model files, through their asset kind.

#include "FuzzTarget.h"
#include "AssetKind.h"
#include "FuzzInput.h"

KV_FUZZ_TARGET(cab) {
    kv::fuzz::decodeAsKind("cab", kv::fuzz::bytesOf(data, size), kv::DecodeContext{});
    return 0;
}
