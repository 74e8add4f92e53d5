// A take folder as a crash leaves it: a take.json that still says 0 frames beside audio
// files of any bytes, read back through the takes folder. The length comes from the
// files: it never counts more frames than the bytes after a 44-byte header could hold,
// and a reading never fails on them.

#include <cstdlib>
#include <fstream>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "FuzzScratch.h"
#include "kv/record/Takes.h"

KV_FUZZ_TARGET(take_folder) {
    static kv::fuzz::Scratch const scratch("take_folder", kv::fuzz::fastScratchBase());
    kv::record::Takes const takes(scratch.path());
    std::filesystem::path const folder = takes.folderOf("t");
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "take.json", std::ios::binary | std::ios::trunc) << R"({"frames": 0})";
    // The same bytes as both files: a dry file with a header of its own would count alike.
    for (char const* name : {"processed.wav", "di.wav"})
        std::ofstream(folder / name, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    std::optional<kv::record::Take> const take = takes.find("t");
    if (!take) std::abort();
    if (take->frames > (size > 44 ? size - 44 : 0)) std::abort();
    return 0;
}
