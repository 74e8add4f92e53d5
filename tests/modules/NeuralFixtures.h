#pragma once

#include <cstddef>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "SharedFixtures.h"
#include "kv/assets/Asset.h"
#include "kv/capture/NeuralCapture.h"

namespace kv::test {

/// A capture of the shared fixtures (../shared/fixtures/nam), decoded as the asset
/// manager decodes it; null when the folder is not there or the file does not decode.
inline std::shared_ptr<Asset const> fixtureCapture(std::string const& name) {
    std::filesystem::path const dir = sharedFixtures();
    if (dir.empty()) return nullptr;
    std::ifstream in(dir / "nam" / name, std::ios::binary);
    std::string const text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return capture::decodeCapture({reinterpret_cast<std::byte const*>(text.data()), text.size()},
                                          DecodeContext{})
        .asset;
}

}  // namespace kv::test
