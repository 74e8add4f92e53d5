#pragma once

#include "kv/base/ProcessSpec.h"
#include "kv/module/ModuleFactory.h"
#include "kv/module/ModuleInfo.h"
#include "kv/module/ProcessContext.h"

namespace kv {

/// Stands in for a node whose module is not installed, so that a rig still plays: it
/// copies its input to its output (a missing input channel repeats the last one). Run
/// through ModuleInstanceOf like any module, but never registered: no module list shows it.
class Missing {
public:
    static ModuleInfo const info;
    struct Params {};
    Params params;

    void prepare(ProcessSpec const&) {}
    void process(ProcessContext& context) noexcept;
    void reset() noexcept {}
};

/// The placeholder's factory: made once on first use (thread-safe), with no definition
/// handle, and alive until the program ends.
ModuleFactory const& missingFactory();

}  // namespace kv
