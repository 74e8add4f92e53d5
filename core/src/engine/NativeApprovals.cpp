/*
 * Stores which native libraries a user has approved, each as a pack, a library and a SHA-256 hash,
 * in a small JSON file. Reading is all or nothing: a missing, oversized or malformed file gives an
 * empty list, which means no approval. Recording reads the list, replaces the entry of the same
 * pack and writes the whole file anew. A separate helper hashes an open file into the same
 * lowercase hex form that the parser accepts.
 */
#include "kv/engine/NativeApprovals.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <system_error>

#include "kv/base/Json.h"
#include "kv/base/JsonParse.h"
#include "kv/base/ReadFile.h"
#include "kv/feed/Sha256.h"
#include "kv/preset/LibraryFiles.h"

namespace kv {

namespace {

// Written by `approvalsText` and demanded by `approvalsFromText`; a file with another number reads
// as no approvals.
constexpr int approvalsFormat = 1;

bool isHashText(std::string const& text) {
    // Uppercase digits are refused, so each hash has one spelling and can be compared as plain
    // text.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

/// One element of "approvals", or nothing when it is not exactly the three texts.
std::optional<NativeApproval> approvalFromJson(json const& element) {
    // Exactly three members, together with the three lookups below, leaves no room for an unknown
    // key.
    if (!element.is_object() || element.size() != 3) return std::nullopt;
    NativeApproval approval;
    // Pairs each key with the field it fills, so the three texts pass through the same checks.
    for (auto [key, field] : {std::pair{"pack", &approval.pack}, std::pair{"library", &approval.library},
                              std::pair{"sha256", &approval.sha256}}) {
        auto const member = element.find(key);
        if (member == element.end() || !member->is_string() || member->get_ref<std::string const&>().empty())
            return std::nullopt;
        *field = member->get<std::string>();
    }
    if (!isHashText(approval.sha256)) return std::nullopt;
    return approval;
}

}  // namespace

std::vector<NativeApproval> approvalsFromText(std::string_view text) {
    std::optional<json> const document = parseJson(text);
    // The count of two works as above: both known keys must be there and nothing else.
    if (!document || !document->is_object() || document->size() != 2) return {};
    auto const format = document->find("format");
    auto const list = document->find("approvals");
    // The type is tested before the value, so a format written as 1.0 or "1" is refused.
    if (format == document->end() || !format->is_number_integer() || *format != approvalsFormat ||
        list == document->end() || !list->is_array())
        return {};
    std::vector<NativeApproval> approvals;
    for (json const& element : *list) {
        std::optional<NativeApproval> approval = approvalFromJson(element);
        if (!approval) return {};  // part of a damaged file is no consent either
        approvals.push_back(std::move(*approval));
    }
    return approvals;
}

std::string approvalsText(std::vector<NativeApproval> const& approvals) {
    json list = json::array();
    for (NativeApproval const& approval : approvals)
        list.push_back({{"pack", approval.pack}, {"library", approval.library}, {"sha256", approval.sha256}});
    return json{{"format", approvalsFormat}, {"approvals", std::move(list)}}.dump();
}

std::vector<NativeApproval> readApprovals(std::filesystem::path const& file) {
    if (file.empty()) return {};
    // `mostApprovalsBytes` bounds how much is read, so a huge file cannot fill the memory.
    std::optional<std::string> const text = kv::readFile(file, mostApprovalsBytes);
    if (!text) return {};
    return approvalsFromText(*text);
}

bool recordApproval(std::filesystem::path const& file, NativeApproval approval) {
    if (file.empty()) return false;
    std::vector<NativeApproval> approvals = readApprovals(file);
    // A pack keeps one approval at a time: approving a new library or hash for it withdraws the
    // earlier one.
    std::erase_if(approvals, [&](NativeApproval const& kept) { return kept.pack == approval.pack; });
    approvals.push_back(std::move(approval));
    // The result tells whether the file was written; on false the approval must not be taken as
    // stored.
    return preset::writeAtomically(file, approvalsText(approvals));
}

std::optional<std::string> sha256OfDescriptor(int descriptor) {
    feed::Sha256 hash;
    std::array<std::byte, 65536> buffer;
    off_t offset = 0;
    for (;;) {
        // `pread` takes its own offset, so the whole file is hashed from the start and the
        // descriptor's position is left as it was.
        ssize_t const got = ::pread(descriptor, buffer.data(), buffer.size(), offset);
        // A signal can interrupt the read before any byte arrives; the same offset is then tried
        // again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        // Zero means the end of the file. A short read is not the end, so the loop goes on from
        // the new offset.
        if (got == 0) break;
        hash.add(std::span(buffer.data(), static_cast<std::size_t>(got)));
        offset += got;
    }
    std::array<std::byte, 32> const digest = hash.finish();
    constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::byte const b : digest) {
        // High half first: the byte 0xa3 becomes "a3", and 32 bytes give 64 characters.
        text.push_back(hex[std::to_integer<unsigned>(b) >> 4]);
        text.push_back(hex[std::to_integer<unsigned>(b) & 15u]);
    }
    return text;
}

}  // namespace kv
