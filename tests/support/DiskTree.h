#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// Small helpers for tests that build folders on the disk and compare them afterwards.
namespace DiskTree {

// Writes a file, creating its folders; false when anything failed.
bool writeFile(const QString &path, const QByteArray &content = QByteArray());
bool makeFolder(const QString &path);
QByteArray readFile(const QString &path);

// Every entry below root as relative path -> content ("<dir>" for folders, "<link>target" for
// symbolic links), so that two states can be compared byte for byte.
QMap<QString, QByteArray> snapshot(const QString &root);

// A small database folder: a type folder, an _init file and a signature.
bool makeDatabase(const QString &path, const QByteArray &tag);

} // namespace DiskTree
