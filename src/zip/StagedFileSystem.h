#pragma once

#include <QFile>
#include <QString>

// The few file system questions the extraction asks, answered without following links and with
// one system call each where the platform allows it.
namespace StagedFileSystem {

enum class EntryKind { Missing, Folder, Other };

// What stands at path itself: a link, even one that points at a folder, counts as Other.
EntryKind entryKind(const QString &path);

// Creates and opens a new file for writing; fails if anything, a link included, is at path.
bool createNewFile(QFile &file, const QString &path);

// Reads exactly length bytes at offset without moving the file position; false on a short read.
bool readAt(QFile &file, qint64 offset, char *data, qint64 length);

} // namespace StagedFileSystem
