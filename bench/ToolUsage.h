#pragma once

#include <cstdio>
#include <string_view>

namespace kv::bench {

/// True, after printing `usage` on standard output, when the command line asks for help
/// ("--help" or "-h" anywhere): a tool that takes file names must never take these for one
/// (kv_riff once wrote a WAV named "--help").
inline bool answeredHelp(int argc, char** argv, char const* usage) {
    for (int at = 1; at < argc; ++at) {
        std::string_view const argument = argv[at];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return true;
        }
    }
    return false;
}

}  // namespace kv::bench
