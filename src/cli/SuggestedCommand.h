#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.

#include "CommandLine.h"

#include <QString>
#include <QStringList>

// A command the report suggests (the one that installs the update a check found, the one that
// installs a held-back archive), worded so that it acts on the database this run chose, from the
// source it chose. Made from the command line as typed, before the settings fill it in: what a
// settings store supplied, the suggested command reads from the same store again.
class SuggestedCommand
{
public:
    // "kiv-update" alone: a run that named no database and no source of its own.
    SuggestedCommand() = default;
    static SuggestedCommand of(const CommandLine &typed);

    // The program's name, the action's options, then the options that chose the database and
    // the source, each shell-quoted.
    QString command(const QStringList &action = {}) const;

    // The command that installs an available update. A run given only the long-standing
    // options keeps the plain "kiv-update" of the long-standing sentence, which scripts match;
    // a run that used the program's newer options (a local archive, a public key, a minimum
    // age, ...) gets the whole command.
    QString updateCommand() const;

private:
    QStringList m_choosing; // already quoted
    bool m_newerOptions = false;
};
