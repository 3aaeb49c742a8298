#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.

#include "core/UpdateOptions.h"

#include <QString>
#include <QStringList>

// What the arguments asked for. Only the first problem found is kept in error.
struct CommandLine
{
    UpdateOptions options;
    bool help = false;
    bool version = false;
    bool checkMode = false; // false: update, the default
    bool modeSeen = false;
    bool rollback = false; // --rollback: put the previous database back
    bool force = false;
    bool json = false;
    bool quiet = false;
    bool skipSettings = false;
    QString settingsPath; // from -s; empty counts as not given
    QString error; // empty: no problem so far
};

// Reads the arguments that follow the program path, left to right, stopping at the first
// problem.
CommandLine parseCommandLine(const QStringList &arguments);

// The checks on the whole combination that come after help and version have been answered:
// stores the first problem in error unless one is stored already.
void checkOptionCombination(CommandLine &commandLine);
