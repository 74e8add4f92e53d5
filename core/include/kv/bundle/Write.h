#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "kv/base/JsonFwd.h"
#include "kv/bundle/BundleFile.h"

namespace kv::bundle {

/// A made bundle, or why none was made: exactly one of the two is non-empty.
struct Written {
    std::vector<std::byte> bytes;
    std::string error;
};

/// The bytes of a bundle holding `preset` unchanged and `files` in list order, as the
/// members "bundle.json", "preset.kvpreset" and "assets/<position>/<file name>". Refuses
/// more than 64 files ("a bundle holds at most 64 files"), a kind a bundle can't hold
/// ("'<path>' is a kind of file a bundle can't hold"), files of more than 64 MiB
/// together or a bundle that would pass the 64 MiB the reader opens ("the preset's files
/// come to more than 64 MB, too much for one bundle") and
/// an archive past the zip format's limits ("the bundle could not be made"). Checks
/// neither the paths nor the file names: the reader does. Pure; any thread.
[[nodiscard]] Written write(json const& preset, std::span<File const> files);

}  // namespace kv::bundle
