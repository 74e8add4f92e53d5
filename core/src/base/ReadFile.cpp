/*
 * Reads a whole file into memory, as text, bytes or parsed JSON, if it is no larger than the
 * caller's limit. The three readers share readWhole(), which checks kind and size before it
 * allocates anything. Failure is an empty optional, with the cause in problem when that is not
 * null, and wordsFor() puts the cause into words.
 */
#include "kv/base/ReadFile.h"

#include <fstream>
#include <system_error>

#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"

namespace kv {
namespace {

template <typename Bytes>
std::optional<Bytes> readWhole(std::filesystem::path const& file, std::uint64_t maxBytes, FileProblem* problem) {
    auto const fail = [problem](FileProblem why) -> std::optional<Bytes> {
        if (problem != nullptr) *problem = why;
        return std::nullopt;
    };
    std::error_code error;
    // Folders, pipes and devices are reported as missing too, and are never opened.
    if (!std::filesystem::is_regular_file(file, error) || error) return fail(FileProblem::missing);
    std::uintmax_t const size = std::filesystem::file_size(file, error);
    if (error) return fail(FileProblem::missing);
    if (size > maxBytes) return fail(FileProblem::tooLarge);
    std::ifstream stream(file, std::ios::binary);
    if (!stream.is_open()) return fail(FileProblem::unreadable);
    // One byte past the measured size: a file that grew meanwhile shows as a longer read.
    Bytes bytes(static_cast<std::size_t>(size) + 1, typename Bytes::value_type{});
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Asking for one byte too many normally ends in eof and fail, so neither is tested, just bad
    // and the count. For a size of 10, a count of 11 means the file grew and 9 that it shrank;
    // both are refused.
    if (stream.bad() || static_cast<std::uintmax_t>(stream.gcount()) != size) return fail(FileProblem::unreadable);
    // Drops the spare byte, which would otherwise end up in the caller's data.
    bytes.resize(static_cast<std::size_t>(size));
    if (problem != nullptr) *problem = FileProblem::none;
    return bytes;
}

}  // namespace

std::string_view wordsFor(FileProblem problem) noexcept {
    switch (problem) {
        case FileProblem::none:
            return {};
        case FileProblem::missing:
            return "the file is missing";
        case FileProblem::tooLarge:
            return "the file is too large";
        case FileProblem::unreadable:
            return "the file cannot be read";
        case FileProblem::notJson:
            return "the file is not JSON";
    }
    // Reached only by a value that is none of the named ones.
    return {};
}

std::optional<std::string> readFile(std::filesystem::path const& file, std::uint64_t maxBytes, FileProblem* problem) {
    return readWhole<std::string>(file, maxBytes, problem);
}

std::optional<std::vector<std::byte>> readFileBytes(std::filesystem::path const& file, std::uint64_t maxBytes,
                                                    FileProblem* problem) {
    return readWhole<std::vector<std::byte>>(file, maxBytes, problem);
}

std::optional<json> readJsonFile(std::filesystem::path const& file, std::uint64_t maxBytes, FileProblem* problem) {
    std::optional<std::string> const text = readFile(file, maxBytes, problem);
    if (!text) return std::nullopt;
    std::optional<json> value = parseJson(*text);
    // readFile() has already set problem to none, so it must be overwritten here. An empty file
    // ends up here as well, as empty text does not parse.
    if (!value && problem != nullptr) *problem = FileProblem::notJson;
    return value;
}

}  // namespace kv
