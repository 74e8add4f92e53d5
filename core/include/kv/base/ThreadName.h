#pragma once

namespace kv {

/// Names the calling thread as `top -H`, /proc/<pid>/task/<tid>/comm and the debugger show
/// it: the first 15 bytes of `name`. Our long-lived threads carry names starting "kv-",
/// without spaces, so that a per-thread account tells them from the libraries' threads and
/// scripts can split its lines on spaces. Any thread; a failure leaves the old name.
void nameThisThread(char const* name) noexcept;

}  // namespace kv
