// The idle time-out of a fetch for a configured value.

#include "FetchLimits.h"

#include <limits>

namespace {

const int DefaultIdleTimeoutMs = 30000;

} // namespace

int fetchIdleTimeoutMs(quint32 configuredMs)
{
    if (configuredMs == 0)
        return DefaultIdleTimeoutMs;
    return int(qMin<quint32>(configuredMs, quint32(std::numeric_limits<int>::max())));
}
