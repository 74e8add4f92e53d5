#include "kv/zip/Inflate.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cstring>
#include <memory>

#include <sys/mman.h>

namespace kv::zip {

static_assert(std::endian::native == std::endian::little, "input words are read as the machine holds them");

namespace {

constexpr int maxCodeBits = 15;

/// A canonical Huffman code as a lookup table indexed by the next input bits, first bit
/// lowest. A code no longer than `rootBits` is found with one look; a longer one through a
/// second table per root prefix, as wide as the longest code under that prefix. Entries:
/// 0 where no code matches (an incomplete code's unused patterns); else bits 0..4 the whole
/// code's length and bits 16..31 its symbol; or, in the root, `linkFlag`, the second
/// table's index bits in bits 8..11 and its start in bits 16..31.
template <int rootBitCount, int symbolCount>
struct Huffman {
    static constexpr int rootBits = rootBitCount;
    // Each code longer than the root may need a second table of its own in the worst
    // (incomplete) case.
    static constexpr std::size_t size = (std::size_t(1) << rootBits) +
        (rootBits < maxCodeBits ? std::size_t(symbolCount) << (maxCodeBits - rootBits) : 0);
    std::array<std::uint32_t, size> entries;
};

constexpr std::uint32_t linkFlag = 0x20u;
constexpr std::uint32_t lengthMask = 0x1Fu;

using LiteralCode = Huffman<10, 288>;
using DistanceCode = Huffman<8, 30>;
using LengthCode = Huffman<7, 19>;  // code-length codes are at most 7 bits long

/// `code`'s lowest `length` bits in reverse order: codes are sent most significant bit
/// first, and the table is indexed by bits as they arrive.
constexpr std::uint32_t reversed(std::uint32_t code, int length) {
    std::uint32_t result = 0;
    for (int bit = 0; bit < length; ++bit, code >>= 1) result = (result << 1) | (code & 1u);
    return result;
}

/// Fills `code` from one length per symbol (0: unused). False only when the lengths ask
/// for more codes than the code space holds; an incomplete code is kept, and its unused
/// bit patterns simply fail to decode.
template <int rootBits, int symbolCount>
bool build(Huffman<rootBits, symbolCount>& code, std::span<std::uint16_t const> lengths) {
    std::array<std::uint16_t, maxCodeBits + 1> count{};
    for (auto const length : lengths) ++count[length];
    constexpr std::uint32_t rootSize = 1u << rootBits;
    std::fill_n(code.entries.begin(), rootSize, 0u);
    if (std::size_t(count[0]) == lengths.size()) return true;  // no codes at all: accepted, decodes nothing
    int unused = 1;
    for (int length = 1; length <= maxCodeBits; ++length) {
        unused = unused * 2 - count[length];
        if (unused < 0) return false;
    }
    // Canonical codes: by length, then by symbol value.
    std::array<std::uint32_t, maxCodeBits + 1> first{};
    for (int length = 1; length < maxCodeBits; ++length) first[length + 1] = (first[length] + count[length]) << 1;

    if constexpr (rootBits < maxCodeBits) {
        // The longest code under each root prefix sizes that prefix's second table.
        std::array<std::uint8_t, rootSize> longest{};
        auto next = first;
        for (auto const length : lengths) {
            if (length <= rootBits) continue;
            auto const prefix = reversed(next[length]++, length) & (rootSize - 1u);
            longest[prefix] = std::max(longest[prefix], std::uint8_t(length));
        }
        std::uint32_t start = rootSize;
        for (std::uint32_t prefix = 0; prefix < rootSize; ++prefix) {
            if (longest[prefix] == 0) continue;
            auto const indexBits = std::uint32_t(longest[prefix] - rootBits);
            code.entries[prefix] = start << 16 | indexBits << 8 | linkFlag;
            std::fill_n(code.entries.begin() + start, 1u << indexBits, 0u);
            start += 1u << indexBits;
        }
    }
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        int const length = lengths[symbol];
        if (length == 0) continue;
        auto const bits = reversed(first[std::size_t(length)]++, length);
        std::uint32_t const entry = std::uint32_t(symbol) << 16 | std::uint32_t(length);
        if (length <= rootBits) {
            for (auto index = bits; index < rootSize; index += 1u << length) code.entries[index] = entry;
        } else {
            auto const link = code.entries[bits & (rootSize - 1u)];
            std::uint32_t const start = link >> 16, size = 1u << ((link >> 8) & 0xFu);
            for (auto index = bits >> rootBits; index < size; index += 1u << (length - rootBits)) {
                code.entries[start + index] = entry;
            }
        }
    }
    return true;
}

// The base values and extra bits of length symbols 257..285 and distance symbols 0..29.
constexpr std::array<std::uint16_t, 29> lengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> lengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> distanceBase{1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                     33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> distanceExtra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Where the code-length code's lengths go, in the order the stream sends them.
constexpr std::array<std::uint8_t, 19> codeLengthOrder{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class Failure {
    none,
    endsEarly,
    unknownType,
    storedLength,
    tooLarge,
    tooManyCodes,
    codeLengthsDamaged,
    repeatBeforeFirst,
    tooManyCodeLengths,
    noEndCode,
    codesDamaged,
    dataDamaged,
    backPastStart,
    endOfBlock,  ///< not a failure: the fast decoder met the block's end
};

char const* messageOf(Failure failure) {
    switch (failure) {
        case Failure::none: break;
        case Failure::endsEarly: return "the data ends early";
        case Failure::unknownType: return "a block has an unknown type";
        case Failure::storedLength: return "a stored block's length is damaged";
        case Failure::tooLarge: return "it inflates to more than it should";
        case Failure::tooManyCodes: return "a block has too many codes";
        case Failure::codeLengthsDamaged: return "a block's code lengths are damaged";
        case Failure::repeatBeforeFirst: return "a block repeats a length before the first";
        case Failure::tooManyCodeLengths: return "a block has too many code lengths";
        case Failure::noEndCode: return "a block has no end code";
        case Failure::codesDamaged: return "a block's codes are damaged";
        case Failure::dataDamaged: return "the data is damaged";
        case Failure::backPastStart: return "the data refers back past its start";
        case Failure::endOfBlock: break;
    }
    return "";
}

/// The codes one call decodes with, on the heap: together they are too large for a
/// caller's stack.
struct Codes {
    LiteralCode fixedLiterals, literals;
    DistanceCode fixedDistances, distances;
    LengthCode lengths;
};

/// The state of one inflate call. Bits come from the low end of `bitBuffer`, which holds
/// `bitCount` valid bits, always whole input bytes but for the first one's used bits.
/// Above them it may hold copies of the bytes that follow, so a refill may OR the same
/// bits in again. Output goes into `output`, which is kept a little larger than the
/// `written` bytes (never beyond the limit) and cut to them at the end.
class Inflater {
public:
    Inflater(std::span<std::byte const> input, std::uint64_t limit, std::vector<std::byte>& output)
        : input(input), limit(limit), output(output), tables(std::make_unique_for_overwrite<Codes>()) {}

    Failure run() {
        Failure const failure = blocks();
        output.resize(written);
        return failure;
    }

private:
    Failure blocks() {
        for (;;) {
            std::uint32_t last = 0, type = 0;
            if (!bits(1, last) || !bits(2, type)) return Failure::endsEarly;
            Failure failure = Failure::none;
            switch (type) {
                case 0: failure = stored(); break;
                case 1: failure = fixed(); break;
                case 2: failure = dynamic(); break;
                default: return Failure::unknownType;
            }
            if (failure != Failure::none) return failure;
            if (last != 0) return Failure::none;
        }
    }

    /// Tops `bitBuffer` up to at least 56 bits, or to every input bit left; never past 63.
    void refill() noexcept {
        if (input.size() - position >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, input.data() + position, 8);
            bitBuffer |= word << bitCount;
            position += std::size_t(63 - bitCount) >> 3;
            bitCount |= 56;
            return;
        }
        while (bitCount < 56 && position < input.size()) {
            bitBuffer |= std::uint64_t(std::to_integer<std::uint8_t>(input[position++])) << bitCount;
            bitCount += 8;
        }
    }

    void consume(int count) noexcept {
        bitBuffer >>= count;
        bitCount -= count;
    }

    /// Takes `count` (0..13) bits that the buffer is known to hold.
    std::uint32_t take(int count) noexcept {
        auto const value = std::uint32_t(bitBuffer) & ((1u << count) - 1u);
        consume(count);
        return value;
    }

    /// Takes `count` (0..13) bits, the first one lowest; false when the input ends first.
    bool bits(int count, std::uint32_t& value) noexcept {
        if (bitCount < count) {
            refill();
            if (bitCount < count) return false;
        }
        value = std::uint32_t(bitBuffer) & ((1u << count) - 1u);
        consume(count);
        return true;
    }

    /// The next symbol of `code`; -1 when no code of up to 15 bits matches or the input
    /// ends inside one. Looking up bits past the input's end is harmless: a code that fits
    /// in the bits left matches whatever follows it, and one that does not is refused.
    template <int rootBits, int symbolCount>
    int decode(Huffman<rootBits, symbolCount> const& code) noexcept {
        if (bitCount < maxCodeBits) refill();
        std::uint32_t const entry = lookUp(code, bitBuffer);
        int const length = int(entry & lengthMask);
        if (length == 0 || length > bitCount) return -1;
        consume(length);
        return int(entry >> 16);
    }

    /// Makes room for `count` more bytes after `written`; false when that passes the limit.
    bool makeRoom(std::size_t count) {
        if (output.size() - written >= count) return true;
        if (limit - written < count) return false;
        // Small steps: each step's zeros are still in the cache when the bytes overwrite
        // them, and the reserved capacity keeps the steps from moving the output.
        std::size_t const wanted = written + std::max(count, std::size_t(1) << 16);
        output.resize(std::size_t(std::min<std::uint64_t>(wanted, limit)));
        return true;
    }

    Failure stored() {
        // Drop the rest of the current byte and hand back the whole bytes read ahead.
        position -= std::size_t(bitCount >> 3);
        bitBuffer = 0;
        bitCount = 0;
        if (input.size() - position < 4) return Failure::endsEarly;
        auto const at = [&](std::size_t i) { return std::to_integer<std::uint32_t>(input[position + i]); };
        std::uint32_t const length = at(0) | at(1) << 8;
        std::uint32_t const complement = at(2) | at(3) << 8;
        position += 4;
        if (length != (~complement & 0xFFFFu)) return Failure::storedLength;
        // Byte by byte, each byte is first read, then checked against the limit: the first
        // byte that fails decides the message.
        std::size_t const available = input.size() - position;
        std::uint64_t const room = limit - written;
        if (available < length && available <= room) return Failure::endsEarly;
        if (room < length) return Failure::tooLarge;
        makeRoom(length);
        if (length != 0) std::memcpy(output.data() + written, input.data() + position, length);
        written += length;
        position += length;
        return Failure::none;
    }

    Failure fixed() {
        if (!fixedBuilt) {
            std::array<std::uint16_t, 288> lengths{};
            std::fill(lengths.begin(), lengths.begin() + 144, std::uint16_t(8));
            std::fill(lengths.begin() + 144, lengths.begin() + 256, std::uint16_t(9));
            std::fill(lengths.begin() + 256, lengths.begin() + 280, std::uint16_t(7));
            std::fill(lengths.begin() + 280, lengths.end(), std::uint16_t(8));
            build(tables->fixedLiterals, lengths);
            // 30 distance codes, not 32: symbols 30 and 31 stay undecodable.
            std::array<std::uint16_t, 30> distances{};
            distances.fill(5);
            build(tables->fixedDistances, distances);
            fixedBuilt = true;
        }
        return codes(tables->fixedLiterals, tables->fixedDistances);
    }

    Failure dynamic() {
        std::uint32_t literalCount = 0, distanceCount = 0, lengthCount = 0;
        if (!bits(5, literalCount) || !bits(5, distanceCount) || !bits(4, lengthCount)) return Failure::endsEarly;
        if (literalCount > 29 || distanceCount > 29) return Failure::tooManyCodes;
        literalCount += 257;
        distanceCount += 1;
        lengthCount += 4;

        std::array<std::uint16_t, 19> codeLengths{};
        for (std::uint32_t i = 0; i < lengthCount; ++i) {
            std::uint32_t length = 0;
            if (!bits(3, length)) return Failure::endsEarly;
            codeLengths[codeLengthOrder[i]] = std::uint16_t(length);
        }
        LengthCode& lengthCode = tables->lengths;
        if (!build(lengthCode, codeLengths)) return Failure::codeLengthsDamaged;

        // Literal/length and distance lengths in one table: repeats may run across both.
        std::array<std::uint16_t, 286 + 30> lengths{};
        std::uint32_t const total = literalCount + distanceCount;
        std::uint32_t index = 0;
        while (index < total) {
            int const symbol = decode(lengthCode);
            if (symbol < 0) return Failure::codeLengthsDamaged;
            if (symbol < 16) {
                lengths[index++] = std::uint16_t(symbol);
                continue;
            }
            std::uint16_t repeated = 0;
            std::uint32_t times = 0;
            if (symbol == 16) {
                if (index == 0) return Failure::repeatBeforeFirst;
                repeated = lengths[index - 1];
                if (!bits(2, times)) return Failure::endsEarly;
                times += 3;
            } else if (symbol == 17) {
                if (!bits(3, times)) return Failure::endsEarly;
                times += 3;
            } else {
                if (!bits(7, times)) return Failure::endsEarly;
                times += 11;
            }
            if (total - index < times) return Failure::tooManyCodeLengths;
            std::fill_n(lengths.begin() + index, times, repeated);
            index += times;
        }
        if (lengths[256] == 0) return Failure::noEndCode;

        std::span<std::uint16_t const> const all(lengths.data(), total);
        if (!build(tables->literals, all.first(literalCount)) || !build(tables->distances, all.subspan(literalCount))) {
            return Failure::codesDamaged;
        }
        return codes(tables->literals, tables->distances);
    }

    /// The entry of `code` for the bits at the bottom of `next`, through its second table
    /// when the code is longer than the root.
    template <int rootBits, int symbolCount>
    static std::uint32_t lookUp(Huffman<rootBits, symbolCount> const& code, std::uint64_t next) noexcept {
        std::uint32_t const entry = code.entries[next & ((1u << rootBits) - 1u)];
        if ((entry & linkFlag) == 0) return entry;
        return code.entries[(entry >> 16) + ((next >> rootBits) & ((1u << ((entry >> 8) & 0xFu)) - 1u))];
    }

    /// Decodes while the input holds 8 more bytes and the output `room` more: one refill
    /// then gives the 48 bits that a symbol, a distance and their extra bits take at most,
    /// and the room takes any match, so none of the checks for the input's end or the
    /// limit apply. The state lives in locals meanwhile: a byte stored into the output may
    /// alias anything, and would otherwise make every member be read again. `endOfBlock`
    /// when the block's end code came; `none` when the input or the room ran short.
    Failure fastCodes(LiteralCode const& literals, DistanceCode const& distances, std::size_t room) noexcept {
        std::byte const* const in = input.data();
        std::byte* const out = output.data();
        std::size_t const inputSize = input.size(), outputSize = output.size();
        std::uint64_t buffer = bitBuffer;
        int count = bitCount;
        std::size_t at = position, made = written;
        Failure failure = Failure::none;
        auto const isLiteral = [](std::uint32_t entry) { return (entry & lengthMask) != 0 && entry >> 16 < 256; };
        while (inputSize - at >= 8 && outputSize - made >= room) {
            std::uint64_t word = 0;
            std::memcpy(&word, in + at, 8);
            buffer |= word << count;
            at += std::size_t(63 - count) >> 3;
            count |= 56;
            std::uint32_t entry = lookUp(literals, buffer);
            if (isLiteral(entry)) {
                // Up to three literals from one refill: each takes at most 15 of the 56 bits.
                out[made++] = std::byte(entry >> 16);
                buffer >>= entry & lengthMask;
                count -= int(entry & lengthMask);
                entry = lookUp(literals, buffer);
                if (!isLiteral(entry)) continue;
                out[made++] = std::byte(entry >> 16);
                buffer >>= entry & lengthMask;
                count -= int(entry & lengthMask);
                entry = lookUp(literals, buffer);
                if (!isLiteral(entry)) continue;
                out[made++] = std::byte(entry >> 16);
                buffer >>= entry & lengthMask;
                count -= int(entry & lengthMask);
                continue;
            }
            if ((entry & lengthMask) == 0) {
                failure = Failure::dataDamaged;
                break;
            }
            buffer >>= entry & lengthMask;
            count -= int(entry & lengthMask);
            std::uint32_t const symbol = entry >> 16;
            if (symbol == 256) {
                failure = Failure::endOfBlock;
                break;
            }
            if (symbol > 285) {
                failure = Failure::dataDamaged;
                break;
            }
            auto const lengthIndex = std::size_t(symbol - 257);
            int const lengthBits = lengthExtra[lengthIndex];
            std::size_t const length = lengthBase[lengthIndex] + (std::uint32_t(buffer) & ((1u << lengthBits) - 1u));
            buffer >>= lengthBits;
            count -= lengthBits;
            entry = lookUp(distances, buffer);
            if ((entry & lengthMask) == 0 || entry >> 16 > 29) {
                failure = Failure::dataDamaged;
                break;
            }
            buffer >>= entry & lengthMask;
            count -= int(entry & lengthMask);
            std::uint32_t const distanceSymbol = entry >> 16;
            int const distanceBits = distanceExtra[distanceSymbol];
            std::size_t const distance =
                distanceBase[distanceSymbol] + (std::uint32_t(buffer) & ((1u << distanceBits) - 1u));
            buffer >>= distanceBits;
            count -= distanceBits;
            if (distance > made) {
                failure = Failure::backPastStart;
                break;
            }
            copyRoomy(out + made, length, distance);
            made += length;
        }
        bitBuffer = buffer;
        bitCount = count;
        position = at;
        written = made;
        return failure;
    }

    /// Copies `length` bytes from `distance` back to `to`, with room for 15 bytes past the
    /// match; the copy may overlap what it makes.
    static void copyRoomy(std::byte* to, std::size_t length, std::size_t distance) noexcept {
        std::byte const* from = to - distance;
        if (distance >= 16) {
            // Each source chunk ends before the chunk it feeds; the last one may write up
            // to 15 bytes past the match, inside the room.
            for (std::size_t i = 0; i < length; i += 16) std::memcpy(to + i, from + i, 16);
        } else if (distance >= 8) {
            for (std::size_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);
        } else if (distance == 1) {
            std::memset(to, std::to_integer<int>(*from), length);
        } else {
            for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
        }
    }

    Failure codes(LiteralCode const& literals, DistanceCode const& distances) {
        // Room for the longest match and its last sixteen-byte chunk.
        constexpr std::size_t fastRoom = 258 + 16;
        for (;;) {
            if (output.size() - written < fastRoom) makeRoom(fastRoom);  // not near the limit
            if (Failure const failure = fastCodes(literals, distances, fastRoom); failure != Failure::none)
                return failure == Failure::endOfBlock ? Failure::none : failure;

            // Near the input's end or the limit: one symbol with every check.
            int const symbol = decode(literals);
            if (symbol < 0) return Failure::dataDamaged;
            if (symbol < 256) {
                if (written == output.size() && !makeRoom(1)) return Failure::tooLarge;
                output[written++] = std::byte(symbol);
                continue;
            }
            if (symbol == 256) return Failure::none;
            if (symbol > 285) return Failure::dataDamaged;

            auto const lengthIndex = std::size_t(symbol - 257);
            std::uint32_t extra = 0;
            if (!bits(lengthExtra[lengthIndex], extra)) return Failure::endsEarly;
            std::size_t const length = lengthBase[lengthIndex] + extra;
            int const distanceSymbol = decode(distances);
            if (distanceSymbol < 0 || distanceSymbol > 29) return Failure::dataDamaged;
            if (!bits(distanceExtra[std::size_t(distanceSymbol)], extra)) return Failure::endsEarly;
            std::size_t const distance = distanceBase[std::size_t(distanceSymbol)] + extra;
            if (distance > written) return Failure::backPastStart;
            // A copy that would pass the limit fails part-way byte by byte; the output is
            // dropped either way, so it fails before copying.
            if (!makeRoom(length)) return Failure::tooLarge;
            copyMatch(length, distance);
        }
    }

    /// Copies `length` bytes from `distance` back; the copy may overlap what it makes.
    void copyMatch(std::size_t length, std::size_t distance) noexcept {
        std::byte* to = output.data() + written;
        std::byte const* from = to - distance;
        written += length;
        if (distance >= 8 && output.size() - (written - length) >= length + 7) {
            // Eight bytes at a time: each source chunk ends before the chunk it feeds, and
            // the last one may write up to 7 bytes past the match, inside the room kept.
            for (std::size_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);
        } else if (distance == 1) {
            std::memset(to, std::to_integer<int>(*from), length);
        } else {
            for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
        }
    }

    std::span<std::byte const> input;
    std::size_t position = 0;
    std::uint64_t bitBuffer = 0;
    int bitCount = 0;
    std::uint64_t limit;
    std::vector<std::byte>& output;
    std::size_t written = 0;
    std::unique_ptr<Codes> tables;
    bool fixedBuilt = false;
};

/// Asks the kernel to back a large output with 2 MiB pages: the first touch of each
/// 4 KiB page of fresh memory costs more than decoding into it, and large entries (the
/// samples of a pack) would otherwise spend most of their time there. Only advice.
void askForHugePages(std::byte* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t hugePage = std::uintptr_t(1) << 21;
    if (size < 2 * hugePage) return;
    auto const from = (reinterpret_cast<std::uintptr_t>(data) + hugePage - 1) & ~(hugePage - 1);
    auto const to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(hugePage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace

std::optional<std::vector<std::byte>> inflate(std::span<std::byte const> input, std::uint64_t limit,
                                              std::string& error) {
    std::vector<std::byte> output;
    // No stream gives more than 258 bytes for two bits, so this bounds the output as
    // surely as the limit does; when the limit is the true size, the output never moves.
    output.reserve(std::size_t(std::min<std::uint64_t>(limit, std::uint64_t(input.size()) * 1032u)));
    askForHugePages(output.data(), output.capacity());
    Failure const failure = Inflater(input, limit, output).run();
    if (failure != Failure::none) {
        error = messageOf(failure);
        return std::nullopt;
    }
    return output;
}

}  // namespace kv::zip
