#include "kv/zip/Inflate.h"

#include <algorithm>
#include <array>

namespace kv::zip {

namespace {

constexpr int maxCodeBits = 15;

/// A canonical Huffman code: how many codes each length has, and the symbols ordered by
/// code length, then by value. Decoding walks it a bit at a time, so no lookup table
/// has to be built or trusted.
struct Huffman {
    std::array<std::uint16_t, maxCodeBits + 1> count{};
    std::array<std::uint16_t, 288> symbol{};
};

/// Fills `code` from one length per symbol (0: unused). False only when the lengths ask
/// for more codes than the code space holds; an incomplete code is kept, and its unused
/// bit patterns simply fail to decode.
bool build(Huffman& code, std::span<std::uint16_t const> lengths) {
    code.count.fill(0);
    for (auto const length : lengths) ++code.count[length];
    if (std::size_t(code.count[0]) == lengths.size()) return true;  // no codes at all: accepted, decodes nothing
    int unused = 1;
    for (int length = 1; length <= maxCodeBits; ++length) {
        unused = unused * 2 - code.count[length];
        if (unused < 0) return false;
    }
    std::array<std::uint16_t, maxCodeBits + 1> next{};
    for (int length = 1; length < maxCodeBits; ++length) next[length + 1] = std::uint16_t(next[length] + code.count[length]);
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        if (lengths[symbol] != 0) code.symbol[next[lengths[symbol]]++] = std::uint16_t(symbol);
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
    }
    return "";
}

/// The state of one inflate call. Bits come from the low end of `bitBuffer`, which gets a
/// whole input byte above its valid bits only when more bits are needed than it holds; so
/// between reads it never holds more than 7 bits, all of the byte last taken.
class Inflater {
public:
    Inflater(std::span<std::byte const> input, std::uint64_t limit, std::vector<std::byte>& output)
        : input(input), limit(limit), output(output) {}

    Failure run() {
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

private:
    /// Takes `count` (0..13) bits, the first one lowest; false when the input ends first.
    bool bits(int count, std::uint32_t& value) {
        while (bitCount < count) {
            if (position == input.size()) return false;
            bitBuffer |= std::to_integer<std::uint32_t>(input[position++]) << bitCount;
            bitCount += 8;
        }
        value = bitBuffer & ((1u << count) - 1u);
        bitBuffer >>= count;
        bitCount -= count;
        return true;
    }

    /// The next symbol of `code`, read one bit at a time (codes are sent most significant
    /// bit first); -1 when no code of up to 15 bits matches or the input ends inside one.
    int decode(Huffman const& code) {
        std::uint32_t buffer = bitBuffer;
        int left = bitCount;
        int value = 0, first = 0, index = 0;
        for (int length = 1; length <= maxCodeBits; ++length) {
            if (left == 0) {
                if (position == input.size()) break;
                buffer = std::to_integer<std::uint32_t>(input[position++]);
                left = 8;
            }
            value |= int(buffer & 1u);
            buffer >>= 1;
            --left;
            int const count = code.count[std::size_t(length)];
            if (value - first < count) {
                bitBuffer = buffer;
                bitCount = left;
                return code.symbol[std::size_t(index + value - first)];
            }
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        bitBuffer = buffer;
        bitCount = left;
        return -1;
    }

    Failure stored() {
        bitBuffer = 0;  // the rest of the current byte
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
        std::uint64_t const room = limit - output.size();
        if (available < length && available <= room) return Failure::endsEarly;
        if (room < length) return Failure::tooLarge;
        output.insert(output.end(), input.begin() + std::ptrdiff_t(position),
                      input.begin() + std::ptrdiff_t(position + length));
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
            build(fixedLiterals, lengths);
            // 30 distance codes, not 32: symbols 30 and 31 stay undecodable.
            std::array<std::uint16_t, 30> distances{};
            distances.fill(5);
            build(fixedDistances, distances);
            fixedBuilt = true;
        }
        return codes(fixedLiterals, fixedDistances);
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
        Huffman lengthCode;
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
        Huffman literals, distances;
        if (!build(literals, all.first(literalCount)) || !build(distances, all.subspan(literalCount))) {
            return Failure::codesDamaged;
        }
        return codes(literals, distances);
    }

    Failure codes(Huffman const& literals, Huffman const& distances) {
        for (;;) {
            int const symbol = decode(literals);
            if (symbol < 0) return Failure::dataDamaged;
            if (symbol < 256) {
                if (output.size() == limit) return Failure::tooLarge;
                output.push_back(std::byte(symbol));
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
            std::size_t const done = output.size();
            if (distance > done) return Failure::backPastStart;
            // A copy that would pass the limit fails part-way byte by byte; the output is
            // dropped either way, so it fails before copying.
            if (limit - done < length) return Failure::tooLarge;
            output.resize(done + length);
            std::byte* const to = output.data() + done;
            std::byte const* const from = to - distance;
            for (std::size_t i = 0; i < length; ++i) to[i] = from[i];  // forward: may overlap
        }
    }

    std::span<std::byte const> input;
    std::size_t position = 0;
    std::uint32_t bitBuffer = 0;
    int bitCount = 0;
    std::uint64_t limit;
    std::vector<std::byte>& output;
    Huffman fixedLiterals, fixedDistances;
    bool fixedBuilt = false;
};

}  // namespace

std::optional<std::vector<std::byte>> inflate(std::span<std::byte const> input, std::uint64_t limit,
                                              std::string& error) {
    std::vector<std::byte> output;
    // No stream gives more than 258 bytes for two bits, so this bounds the output as
    // surely as the limit does; when the limit is the true size, the output never moves.
    output.reserve(std::size_t(std::min<std::uint64_t>(limit, std::uint64_t(input.size()) * 1032u)));
    Failure const failure = Inflater(input, limit, output).run();
    if (failure != Failure::none) {
        error = messageOf(failure);
        return std::nullopt;
    }
    return output;
}

}  // namespace kv::zip
