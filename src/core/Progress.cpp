/*
 * Holds the one sink pointer that the inline report functions read.
 */
#include "Progress.h"

std::atomic<ProgressSink *> ProgressSinkSlot { nullptr };

void installProgressSink(ProgressSink *sink)
{
    ProgressSinkSlot.store(sink, std::memory_order_relaxed);
}
