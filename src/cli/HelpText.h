#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.

#include <QString>

// The --help text, ending with a line feed.
QString helpText();

// The --version line, ending with a line feed.
QString versionLine();

// Writes the help text to standard output.
void printHelp();
