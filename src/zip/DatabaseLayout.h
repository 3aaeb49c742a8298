#pragma once

#include <QString>
#include <QStringList>

// The shape of a signature database, shared by the extraction (which counts signatures) and by
// the update (which recognises an installed database and bounds the download).

// The type folders directly below the database folder that the scanner reads; letter case
// matters.
extern const QStringList DatabaseTypeFolders;

// True for the folders, relative to the database folder, whose files are signatures: the
// database folder itself (empty text), each type folder, and PE/DOTNET.
bool isSignatureFolder(const QString &relativeFolder);

// The largest database archive that is downloaded or unpacked.
constexpr qint64 MaxArchiveSize = 256ll * 1024 * 1024;
