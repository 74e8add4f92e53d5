// Links: host
// The saved state's text form in the app's settings file: any text decodes or is refused
// without throwing, and decoded bytes encode to a text that decodes to the same bytes.
// The input's bytes, encoded, must also come back.

#include <cstdlib>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/host/StateText.h"

KV_FUZZ_TARGET(state_text) {
    if (auto const bytes = kv::host::decodeStateText(kv::fuzz::textOf(data, size))) {
        if (kv::host::decodeStateText(kv::host::encodeStateText(*bytes)) != bytes) std::abort();
    }
    std::span<std::byte const> const input = kv::fuzz::bytesOf(data, size);
    auto const again = kv::host::decodeStateText(kv::host::encodeStateText(input));
    if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end())) std::abort();
    return 0;
}
