#pragma once

/// A private, sealed copy of a library file to check and load: an anonymous memory file
/// holding the file's bytes, sealed against every write, growth and shrink. A writer that
/// changes the library file in place (the same inode, which an open descriptor of the
/// file still sees) can then change neither what the approval hashes nor what the loader
/// maps afterwards. Control thread.
namespace kv::native::detail {

/// The copy's descriptor (close it when done), or -1 when the system cannot make one,
/// with errno set. The copy is named "kv-native-" + the file's device + "-" + its inode
/// (decimal), which is how it shows among the process's mappings.
int sealedCopy(int descriptor);

}  // namespace kv::native::detail
