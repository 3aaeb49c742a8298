#pragma once

#include <QString>

// The --help text, ending with a line feed.
QString helpText();

// The --version line, ending with a line feed.
QString versionLine();

// Writes the help text to standard output.
void printHelp();
