// Texts a native module library hands out (names, units, choice lists), read from
// memory that is not trusted: the input is the library's bytes, unterminated.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "kv/native/Text.h"

KV_FUZZ_TARGET(native_text) {
    if (size == 0) return 0;
    // The first byte picks the length limit; the rest is the text. The library promises
    // only maxLength + 1 readable bytes: the buffer holds exactly that many (the text cut
    // or padded with letters, no NUL added), so a read past the limit is an overflow.
    std::size_t const maxLength = data[0] % 64;
    std::vector<char> limited(maxLength + 1, 'a');
    std::copy_n(data + 1, std::min(size - 1, limited.size()), limited.begin());
    (void)kv::native::textAt(limited.data(), maxLength);

    std::vector<char> const text(data + 1, data + size);

    // The same bytes as a list of names split at NULs.
    std::vector<char const*> names;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            names.push_back(text.data() + start);
            start = i + 1;
        }
    std::vector<std::string> read;
    (void)kv::native::readNames(names.empty() ? nullptr : names.data(), std::uint32_t(names.size()),
                                maxLength, read);
    return 0;
}
