#pragma once

// The limits a fetch runs within that a run's settings choose: the idle time-out.

#include <QtGlobal>

// The idle time-out in milliseconds for a configured value: 0 means the default of 30 s, and
// values beyond what a timer can hold are cut to the largest one.
int fetchIdleTimeoutMs(quint32 configuredMs);
