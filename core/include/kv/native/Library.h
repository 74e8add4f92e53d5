#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kv::native {

/// One dynamic library opened through the system loader. Shared by everything made from
/// it (module definitions, their factories and instances); the last holder closes it, so
/// the library's code stays mapped while any of its modules can still run.
/// Control thread: open and the destructor. `symbol` may be called from any thread.
class Library {
public:
    /// Opens the file with every symbol bound at once and nothing of it visible to
    /// libraries loaded later. A name without a slash means the file in the current
    /// folder, never a search of the system's library folders. On failure returns null
    /// and sets `error` to the loader's own text, or "the system gave no reason".
    static std::shared_ptr<Library> open(std::filesystem::path const& path, std::string& error);
    /// Opens the file an open descriptor refers to (read only; the caller keeps and closes
    /// it), so that what is loaded is the very file that was opened and checked, whatever
    /// its path names by now. Failure as for open.
    static std::shared_ptr<Library> openDescriptor(int descriptor, std::string& error);

    ~Library();
    Library(Library const&) = delete;
    Library& operator=(Library const&) = delete;

    /// The address of the named symbol in this library, or null.
    void* symbol(char const* name) const noexcept;

private:
    explicit Library(void* handle) noexcept : handle(handle) {}
    void* handle;
};

}  // namespace kv::native
