// The standalone app: everything but reading the command line lives in the app library.

#include <span>

#include "kv/app/AppRun.h"

int main(int argc, char** argv) {
    std::span<char const* const> const arguments(const_cast<char const* const*>(argv) + 1,
                                                 argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    return kv::app::runApp(kv::app::parseArguments(arguments, kv::app::defaultArguments()));
}
