/*
 * Gives tests a scratch folder that lives as long as its object, and helpers that write and read
 * whole files as bytes or text. The text overload of the writer goes through the byte view, so
 * both store exactly the bytes given, without newline translation.
 */
#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv::test {

/// A fresh folder under the system's temporary folder, removed with everything in it
/// when the object ends.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kv-test-XXXXXX").string();
        // mkdtemp creates the folder and replaces the six X in `pattern` with the name it chose,
        // so the path is taken from there afterwards.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("could not make a temporary folder");
        root = pattern;
    }
    ~TempFolder() {
        // The error code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    std::filesystem::path const& path() const { return root; }
    std::filesystem::path operator/(std::string_view relative) const { return root / relative; }

private:
    std::filesystem::path root;
};

// The span borrows the characters of `text`, which must outlive it; byteVector makes a copy
// instead.
inline std::span<std::byte const> bytesOf(std::string_view text) {
    return {reinterpret_cast<std::byte const*>(text.data()), text.size()};
}

inline std::vector<std::byte> byteVector(std::string_view text) {
    auto const bytes = bytesOf(text);
    return {bytes.begin(), bytes.end()};
}

/// Writes a file, making its folders.
inline void writeFile(std::filesystem::path const& file, std::span<std::byte const> bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open also ends here, because writing to an unopened stream leaves it in a failed
    // state.
    if (!stream) throw std::runtime_error("could not write " + file.string());
}
inline void writeFile(std::filesystem::path const& file, std::string_view text) { writeFile(file, bytesOf(text)); }

// A file that cannot be opened reads as an empty string.
inline std::string readText(std::filesystem::path const& file) {
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

}  // namespace kv::test
