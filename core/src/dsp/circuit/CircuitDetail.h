#pragma once

// The guards moved beside the public headers, whose inline steps use them too.
#include "kv/dsp/circuit/CircuitGuards.h"
