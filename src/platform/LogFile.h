#pragma once

// The run log: one block appended per run to a file the user names, which may lie in a folder
// that others can write to.

#include <QByteArray>
#include <QString>

// The log grows to at most this many bytes. A block that would take it past that goes into a
// fresh file, after the full one has become "<file>.1" (replacing the one kept before); a block
// larger than this on its own still goes whole into the fresh file.
constexpr qint64 LogFileCap = 1024 * 1024;

// The permission bits of a log this program creates: read and write for its owner alone. On
// Windows, which keeps access lists, a new log takes the one its folder hands down.
constexpr unsigned LogFileMode = 0600;

// Why a log at path can plainly not be written, found by looking at the path without opening
// anything; empty when nothing speaks against it. Refused: a missing folder, a symbolic link
// (on Windows any reparse point), anything but a regular file, a file with more than one name.
// On POSIX systems a process that is not root also has the file's owner and its own write access
// checked (root may still become the database owner's user before it writes, who is judged when
// the block is appended); on Windows an existing file must open to be appended to.
QString logFileProblem(const QString &path);

// Appends block to the log at path in one write, opening it as itself: never through a link at
// its name, never a file with a second name elsewhere (a hard link planted beside it), only a
// regular file that belongs to the user this process acts as. Creates the file (LogFileMode)
// when there is none, and moves a full one aside first (LogFileCap). False with *reason, in a
// few words, when nothing or not all was written.
bool appendToLog(const QString &path, const QByteArray &block, QString *reason);
