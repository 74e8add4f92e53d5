#pragma once

#include <cstdint>
#include <string>

#include "kv/base/Json.h"

namespace kv {

/// What a host tells the engine protocol about itself; the bridge endpoint asks for it
/// afresh whenever it builds a hello record.
struct HostInfo {
    std::string host;                    ///< "standalone" or "plugin"
    std::string format;                  ///< "Standalone" or "CLAP"
    double sampleRate = 0.0;             ///< of the last preparation; 0 before it
    std::uint64_t blockSize = 0;         ///< largest block of the last preparation; 0 before it
    json capabilities = json::object();  ///< flag name to boolean
};

}  // namespace kv
