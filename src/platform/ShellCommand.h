#pragma once

// Running a command line the administrator configured: through /bin/sh -c on Unix and
// cmd.exe /c on Windows, with a time limit, its output gathered, and its whole process tree
// ended when the limit passes or the run is cancelled.

#include "core/Cancel.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <functional>
#include <utility>

// How a command ended.
enum class CommandEnd {
    Exited, // it ended by itself; status holds its exit status (0 is success)
    Signalled, // Unix: a signal ended it; status holds the signal's number
    NotStarted, // the shell itself could not be started; error says why
    TimedOut, // it ran longer than allowed and was ended, with everything it started
    Cancelled, // the run was cancelled and the command was ended, with everything it started
};

struct CommandRun
{
    CommandEnd end = CommandEnd::NotStarted;
    int status = 0;
    QString error; // the system's reason when NotStarted
    // The last lines of what it wrote to standard output and standard error together, at most
    // MaxCommandTail bytes, cut at a line start where one is at hand.
    QByteArray tail;
};

constexpr int MaxCommandTail = 4096;

// Variables added to (or replacing those of) the program's own environment.
using CommandEnvironment = QVector<std::pair<QString, QString>>;

// Runs command through the system's shell, with standard input empty, in a process group (Unix)
// or job object (Windows) of its own so that ending it ends what it started. timeoutMs <= 0: no
// limit. output, when given, receives each piece of output as it comes, on the calling thread.
// The cancel check is asked at least every 100 ms.
CommandRun runShellCommand(const QString &command, const CommandEnvironment &environment,
                           int timeoutMs, const CancelCheck &cancelCheck,
                           const std::function<void(const QByteArray &)> &output = {});
