#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

/// The one durable whole-file write under every writer of the program (the libraries'
/// writeAtomically, the host's, WAV files, imports, packs, takes): the bytes go to a
/// temporary file created new beside the target, which is synced, closed and renamed
/// over the target, and the folder is synced after the rename. The named writers of
/// each area build on it; this level only adds the seam tests use to make the disk fail.
/// Any thread, but one writer per target at a time unless their temporary names differ.
namespace kv::detail {

/// The system calls the write makes on the temporary file, replaceable so tests can make
/// a write, a sync or a close fail as a full disk would.
struct FileCalls {
    long (*write)(int fd, void const* data, unsigned long size) = nullptr;
    int (*sync)(int fd) = nullptr;
    int (*close)(int fd) = nullptr;
};

/// The calls a real write makes.
FileCalls systemFileCalls() noexcept;

/// Why a durable write failed: the step, and the system's reason.
struct WriteFailure {
    enum class Step { create, write, rename };
    Step step = Step::create;
    std::error_code reason;
};

/// Creates a temporary file at the first name `nextTemporary` gives that is free
/// (exclusively, never following a link, so nothing planted there is opened; up to 16
/// names are tried), writes every byte, syncs and closes it (each step checked), renames
/// it over `target` and syncs the folder. On failure the temporary file it made is
/// removed, `target` is as it was and `failure` (when given) says where it stopped.
/// Makes no folders.
[[nodiscard]] bool writeDurably(std::filesystem::path const& target, std::string_view bytes, FileCalls const& calls,
                                std::function<std::filesystem::path()> const& nextTemporary,
                                WriteFailure* failure = nullptr);

/// Temporary names that keep a fixed ending a reader knows to pass over: first the
/// target's name followed by `ending` ("a.wav" and ".partial" give "a.wav.partial"),
/// then, should that be taken (left by a crash, or planted), the target's name, ".",
/// the process id, "-", a process-wide counter and `ending`.
std::function<std::filesystem::path()> temporaryNamesEndingIn(std::filesystem::path const& target,
                                                              std::string_view ending);

/// writeDurably after making the target's missing parent folders (a failure there shows
/// as a failed create), through a hidden temporary file unique to the process and the
/// write (".name.<pid>-<n>.part").
[[nodiscard]] bool writeAtomically(std::filesystem::path const& target, std::string_view bytes,
                                   FileCalls const& calls = systemFileCalls(), WriteFailure* failure = nullptr);

/// Whether a system's reason (an errno value) says the disk or the user's quota is full.
bool isDiskFull(int reason) noexcept;

}  // namespace kv::detail
