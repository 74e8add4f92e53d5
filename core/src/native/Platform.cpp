#include "kv/native/Platform.h"

namespace kv::native {

namespace {
// The one place the platform's names are kept; packs list their libraries under them.
constexpr std::string_view platformName = "linux-x86_64";
constexpr std::string_view familyName = "linux";
}  // namespace

std::string_view platform() noexcept { return platformName; }

std::string_view platformFamily() noexcept { return familyName; }

std::string libraryFor(std::map<std::string, std::string, std::less<>> const& native) {
    if (auto const exact = native.find(platformName); exact != native.end()) return exact->second;
    if (auto const family = native.find(familyName); family != native.end()) return family->second;
    return {};
}

}  // namespace kv::native
