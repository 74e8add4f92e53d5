#pragma once

// Hand-made DEFLATE streams: bits are packed from the low end of each byte; Huffman codes
// go most significant bit first, as the format sends them.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kv::test::zip {

class BitWriter {
public:
    BitWriter& bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) bit((value >> i) & 1u);
        return *this;
    }
    BitWriter& code(std::uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1u);
        return *this;
    }
    BitWriter& byte(std::uint8_t value) { return bits(value, 8); }

    /// A fixed-code literal or length symbol.
    BitWriter& fixedSymbol(int symbol) {
        if (symbol < 144) return code(std::uint32_t(0x30 + symbol), 8);
        if (symbol < 256) return code(std::uint32_t(0x190 + symbol - 144), 9);
        if (symbol < 280) return code(std::uint32_t(symbol - 256), 7);
        return code(std::uint32_t(0xC0 + symbol - 280), 8);
    }

    /// The header of a dynamic block whose code-length code gives all 19 symbols 5 bits,
    /// so that code-length symbol s is sent as the 5-bit number s (an incomplete code).
    BitWriter& dynamicHeader(bool last, int literalCount, int distanceCount) {
        bits(last ? 1 : 0, 1).bits(2, 2);
        bits(std::uint32_t(literalCount - 257), 5).bits(std::uint32_t(distanceCount - 1), 5).bits(19 - 4, 4);
        for (int i = 0; i < 19; ++i) bits(5, 3);
        return *this;
    }
    BitWriter& lengthSymbol(int symbol) { return code(std::uint32_t(symbol), 5); }

    /// Code lengths, one code-length symbol each.
    BitWriter& lengths(std::vector<int> const& list) {
        for (int length : list) lengthSymbol(length);
        return *this;
    }

    std::vector<std::byte> const& bytes() const { return out; }

private:
    void bit(std::uint32_t value) {
        if (used == 0) out.push_back(std::byte{0});
        out.back() |= std::byte(value << used);
        used = (used + 1) % 8;
    }
    std::vector<std::byte> out;
    int used = 0;
};

/// `count` lengths, all zero except the listed symbols.
inline std::vector<int> lengthTable(int count, std::vector<std::pair<int, int>> const& symbolsAndLengths) {
    std::vector<int> table(std::size_t(count), 0);
    for (auto const& [symbol, length] : symbolsAndLengths) table[std::size_t(symbol)] = length;
    return table;
}

}  // namespace kv::test::zip
