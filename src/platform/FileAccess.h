#pragma once

#include <QFile>
#include <QString>

// The few file questions an untrusted archive's extraction asks, answered without following links
// and with one system call each.

enum class PathKind { Missing, Folder, Other };

// What stands at path itself: a link, even one that points at a folder, counts as Other.
PathKind pathKind(const QString &path);

// Creates and opens a new file for writing; fails if anything, a link included, is at path.
bool createFileExclusive(QFile &file, const QString &path);

// Reads exactly length bytes at offset without moving the file position; false on a short read.
bool readFileAt(QFile &file, qint64 offset, char *data, qint64 length);
