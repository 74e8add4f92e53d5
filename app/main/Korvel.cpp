// The standalone app: everything but reading the command line lives in the app library.

#include <cstdio>
#include <span>
#include <string>

#include "kv/app/AppRun.h"
#include "kv/base/EngineVersion.h"

// Asking for help or the version prints to stdout and returns 0 without starting the app; help is
// tested first, so it wins when both are given.
int main(int argc, char** argv) {
    // The program's own name is skipped; an argc of 0 gives length 0, since subtracting 1 would
    // wrap to a huge size.
    std::span<char const* const> const arguments(const_cast<char const* const*>(argv) + 1,
                                                 argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    kv::app::Arguments const defaults = kv::app::defaultArguments();
    kv::app::Arguments const parsed = kv::app::parseArguments(arguments, defaults);
    if (parsed.help) {
        std::fputs(kv::app::helpText(defaults).c_str(), stdout);
        return 0;
    }
    if (parsed.version) {
        std::printf("korvel %s\n", std::string(kv::engineVersionString()).c_str());
        return 0;
    }
    // A warning does not stop the start.
    if (std::string const warning = kv::app::ignoredWarning(parsed); !warning.empty())
        std::fputs(warning.c_str(), stderr);
    return kv::app::runApp(parsed);
}
