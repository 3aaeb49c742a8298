// Ctrl+C and Ctrl+Break on Windows: a console control handler that only sets the cancel flag.

#include "ConsoleCancel.h"
#include "core/Cancel.h"

#include <windows.h>

namespace {

// Runs on the thread the console creates for the event; it only stores the flag, which the main
// thread notices through its CancelCheck.
BOOL WINAPI consoleCtrlHandler(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE; // closing, log-off and shutdown keep the system's handling
    CancelFlag.store(1, std::memory_order_relaxed);
    return TRUE;
}

} // namespace

void installConsoleCancelHandler()
{
    static_assert(std::atomic<int>::is_always_lock_free, "the cancel flag must be lock-free");
    SetConsoleCtrlHandler(consoleCtrlHandler, TRUE);
}
