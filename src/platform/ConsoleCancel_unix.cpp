// Ctrl+C on POSIX systems: a SIGINT handler that only sets the cancel flag.

#include "ConsoleCancel.h"
#include "core/Cancel.h"

#include <signal.h>

namespace {

void onInterrupt(int)
{
    // Only an async-signal-safe store: the main thread notices it through its CancelCheck.
    CancelFlag.store(1, std::memory_order_relaxed);
}

} // namespace

void installConsoleCancelHandler()
{
    static_assert(std::atomic<int>::is_always_lock_free, "the cancel flag must be lock-free");
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}
