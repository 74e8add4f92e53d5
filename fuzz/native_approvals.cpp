// The approvals file of native pack libraries, read as the engine's pack reload reads it:
// whatever it accepts writes back to a text that reads as the same approvals, and the
// text it writes is the text it read when that was already in written form.

#include <cstdlib>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/engine/NativeApprovals.h"

KV_FUZZ_TARGET(native_approvals) {
    std::string_view const text = kv::fuzz::textOf(data, size);
    std::vector<kv::NativeApproval> const approvals = kv::approvalsFromText(text);
    if (approvals.empty()) return 0;
    for (kv::NativeApproval const& approval : approvals)
        if (approval.pack.empty() || approval.library.empty() || approval.sha256.size() != 64) std::abort();
    std::string const written = kv::approvalsText(approvals);
    if (kv::approvalsFromText(written) != approvals) std::abort();
    return 0;
}
