#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.

#include "Reports.h"

#include <QString>
#include <cstdio>

// The block one run appends to its log (--log), for runs whose streams nobody reads: a first line
// with the time the run began, the program's version and the operation, then every line the run
// writes to standard error and the lines of the text report as a plain text run writes them,
// whatever --quiet or --json keep off the streams. It is a copy of what goes out through
// writeUtf8, so a line that any part of the front end writes to standard error reaches the log
// without being named here.
class RunLog
{
public:
    // Starts copying the run's output; with an empty path nothing is copied or written.
    RunLog(const QString &path, ReportedOperation operation);
    ~RunLog();
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    // Call just before the report goes out, with the text report that a run without --quiet
    // writes (composeTextReport with quiet false): its standard-output lines stand in the log
    // for what the streams show of the report. A JSON report folds the report's error lines
    // into its document, so with json they are taken from the text report too.
    void reportFollows(const TextReport &plainReport, bool json);

    // The block as it stands.
    QString block() const { return m_block; }

    // Stops copying and appends the block. A log that cannot be written costs one line on
    // standard error and changes nothing else: the run's exit code tells what happened to the
    // database, which matters more than the record of it.
    void finish();

private:
    void copied(std::FILE *stream, const QString &text);

    QString m_path;
    QString m_block;
    bool m_copying = false;
};

// The first line of a block: "2027-01-04T21:40:00Z kiv-update v4.0.0 update".
QString logBlockHeader(quint64 secondsSinceEpoch, ReportedOperation operation);

// The error for a log that cannot be used, after the program's name: "cannot write the log
// <file>: <reason>".
QString logProblemText(const QString &path, const QString &reason);
