#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.
// Durations as the command line and the settings write them, and as reports show them.

#include <QString>
#include <optional>

// A whole number of seconds ("3600"), or numbers each followed by a unit, largest first and
// each unit at most once ("90m", "1d12h", "2w"): s, m, h, d (24 hours) and w (7 days). Nothing
// else is a duration: no blanks, signs or fractions, and nothing above 100 years, so that a
// time plus a duration never overflows.
std::optional<quint64> parseDuration(const QString &text);

// The shortest form of that kind for a number of seconds: "0s", "90s" -> "1m30s", "36h" ->
// "1d12h".
QString durationText(quint64 seconds);
