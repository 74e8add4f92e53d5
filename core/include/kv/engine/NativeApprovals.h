#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/pack/Install.h"

namespace kv::detail {
struct FileCalls;
}

/// The user's consent to native code: which pack libraries were approved when their pack
/// was installed with native code allowed, kept in one JSON file outside the packs folder
/// (a pack copied into the packs folder by hand cannot approve itself). A library loads
/// only when its pack id, its listed path and the SHA-256 of the very file about to be
/// loaded match an approval. Control thread; plain values otherwise.
namespace kv {

/// One approved library.
struct NativeApproval {
    std::string pack;     ///< the pack's id
    std::string library;  ///< the path the pack lists for this computer, relative to its folder
    std::string sha256;   ///< 64 lower-case hexadecimal digits of the approved file
    friend bool operator==(NativeApproval const&, NativeApproval const&) = default;
};

/// The largest approvals file that is read.
inline constexpr std::uintmax_t mostApprovalsBytes = 1048576;

/// The problem of a pack whose library has no matching approval.
inline constexpr std::string_view notApprovedProblem =
    "its native library was not approved here: install the pack again to allow it";

/// The approvals a file text holds. A damaged text (not the JSON object of format 1 with
/// an "approvals" list of {"pack", "library", "sha256"} texts that writing gives, or any
/// element of it otherwise) approves nothing: no approvals at all. Never throws.
std::vector<NativeApproval> approvalsFromText(std::string_view text);

/// The file text of a list of approvals (compact JSON, keys in byte order).
std::string approvalsText(std::vector<NativeApproval> const& approvals);

/// The approvals in a file: none when the path is empty, the file is missing, unreadable,
/// larger than mostApprovalsBytes or damaged.
std::vector<NativeApproval> readApprovals(std::filesystem::path const& file);

/// Records an approval in place of any earlier one of the same pack, writing the file
/// atomically (a damaged file is replaced by one holding only the survivors it could
/// read: none). False when the path is empty or the write failed.
[[nodiscard]] bool recordApproval(std::filesystem::path const& file, NativeApproval approval);

/// The SHA-256 hex of everything an open file holds, read through its descriptor from
/// the start (the descriptor's own offset is left alone); none when a read fails.
std::optional<std::string> sha256OfDescriptor(int descriptor);

namespace detail {

/// Installs a pack archive (pack::install, each file written through `calls`) and, when
/// native code is allowed and the pack lists a library for this computer, records the
/// approval of that library's bytes as the archive holds them. When the installed file
/// holds other bytes nothing is approved and `error` says so (the pack stays installed;
/// its library will not load). Any thread but the audio thread.
[[nodiscard]] pack::Installed installApproved(std::span<std::byte const> archive,
                                              std::filesystem::path const& packsFolder,
                                              pack::InstallOptions install,
                                              std::filesystem::path const& approvals, FileCalls const& calls);

}  // namespace detail

}  // namespace kv
