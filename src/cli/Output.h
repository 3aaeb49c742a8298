#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.

#include <QString>
#include <cstdio>
#include <functional>

// Writes the text as UTF-8 to the C stream in one write, so a report or an error line never
// interleaves with other output. Nothing is flushed explicitly; a failed write goes unnoticed,
// since there is nowhere left to report it. What is written is also handed to the output copy,
// when one is set.
void writeUtf8(std::FILE *stream, const QString &text);

// Writes without handing the text to the output copy: the progress line's drawing, which only a
// terminal shows, and a line the copy has had already.
void writeToTerminal(std::FILE *stream, const QString &text);

// Receives the text of every writeUtf8 call, and the lines a drawing on the terminal carries,
// with the stream they went to: the run's log keeps what a scheduled run's streams lose.
using OutputCopy = std::function<void(std::FILE *stream, const QString &text)>;

// Sets the copy (an empty one: none).
void setOutputCopy(OutputCopy copy);

// Hands lines written inside a terminal drawing (writeToTerminal) to the copy, as if they had been
// written alone.
void copyOutput(std::FILE *stream, const QString &text);

// A line of the program on standard error, an error or a request of --verbose: the text after
// the program's name, ended by a line feed.
QString standardErrorLine(const QString &text);
