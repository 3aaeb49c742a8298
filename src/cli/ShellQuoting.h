#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.

#include <QString>

// The text as one word of a POSIX shell command line, so that a command the program suggests
// can be pasted as it is shown: unchanged when no shell reads anything special into it, else in
// single quotes, and with control characters (which would act on the terminal if shown raw) in
// the $'...' form as escapes of their UTF-8 bytes.
QString shellQuoted(const QString &text);

// The text as one word of a Windows command line: unchanged when it holds nothing the command
// prompt or PowerShell reads specially, else in double quotes, the form both take for a path with
// blanks (a '%' or '$' in it is still read as a variable by one of them, which no quoting avoids
// for both). A double quote, which no Windows path holds, is given as \", control characters as
// '?' since no paste can carry them.
QString windowsQuoted(const QString &text);

// The text as one word of a command pasted on this system: windowsQuoted on Windows, shellQuoted
// elsewhere.
QString commandWord(const QString &text);
