#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.

#include <QString>

// The text as one word of a POSIX shell command line, so that a command the program suggests
// can be pasted as it is shown: unchanged when no shell reads anything special into it, else in
// single quotes, and with control characters (which would act on the terminal if shown raw) in
// the $'...' form as escapes of their UTF-8 bytes.
QString shellQuoted(const QString &text);
