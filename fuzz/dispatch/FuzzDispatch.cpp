// libFuzzer's two entry points for the one executable that holds every target: the name it
// was started under (fuzz_<name>, a link) picks the target before the first input.

#include "../FuzzTarget.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace kv::fuzz {
namespace {

struct Target {
    TestOneInput run = nullptr;
    Initialize initialize = nullptr;
};

// Filled by the targets' static registrations, before main.
std::map<std::string, Target, std::less<>>& targets() {
    static std::map<std::string, Target, std::less<>> all;
    return all;
}

TestOneInput chosen = nullptr;

}  // namespace

TargetRegistration::TargetRegistration(char const* name, TestOneInput run) noexcept {
    targets()[name].run = run;
}

TargetRegistration::TargetRegistration(char const* name, Initialize initialize) noexcept {
    targets()[name].initialize = initialize;
}

}  // namespace kv::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    std::string_view name = *argc > 0 ? (*argv)[0] : "";
    if (auto const slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.starts_with("fuzz_")) name.remove_prefix(5);
    auto const& all = kv::fuzz::targets();
    auto const found = all.find(name);
    if (found == all.end() || found->second.run == nullptr) {
        std::fprintf(stderr, "no fuzz target \"%.*s\": start this program as fuzz_<target>, one of:\n",
                     static_cast<int>(name.size()), name.data());
        for (auto const& [each, target] : all) std::fprintf(stderr, "  fuzz_%s\n", each.c_str());
        std::exit(2);
    }
    if (found->second.initialize != nullptr) found->second.initialize();
    kv::fuzz::chosen = found->second.run;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    return kv::fuzz::chosen(data, size);
}
