/*
 * Holds the process-wide cancel flag and wraps reading it in a callable.
 */
#include "Cancel.h"

std::atomic<int> CancelFlag { 0 };

CancelCheck processCancelCheck()
{
    return [] { return CancelFlag.load(std::memory_order_relaxed) != 0; };
}
