#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.

#include <QString>
#include <cstdio>

// Writes the text as UTF-8 to the C stream in one write, so a report or an error line never
// interleaves with other output. Nothing is flushed explicitly; a failed write goes unnoticed,
// since there is nowhere left to report it.
void writeUtf8(std::FILE *stream, const QString &text);

// A line of the program on standard error, an error or a request of --verbose: the text after
// the program's name, ended by a line feed.
QString standardErrorLine(const QString &text);
