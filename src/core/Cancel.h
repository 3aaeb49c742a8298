#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.

#include <atomic>
#include <functional>

// Set to 1 by the console cancel handler (Ctrl+C); never reset. A one-way latch that carries no
// other data, so relaxed loads and stores suffice.
extern std::atomic<int> CancelFlag;

// Asked by every long loop whether the user wants the run to stop. May be empty: never
// cancelled.
using CancelCheck = std::function<bool()>;

// The check the entry point hands to the operation it runs: reads CancelFlag.
CancelCheck processCancelCheck();

// True when the check is given and reports a cancellation.
inline bool isCancelled(const CancelCheck &check)
{
    return check && check();
}
