#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include <QString>

// The archive of the last installation, kept in the cache folder as archive.zip, so that the
// next update needs only the members that changed. It costs the disk one archive. It is used only
// while it is byte for byte the installed archive; anything else is ignored and replaced by the
// next installation. Deleting it, or the cache folder, is always safe.
inline const QString KeptArchiveFileName = QStringLiteral("archive.zip");

// The kept archive's path, empty when there is none. Whether it is the installed archive is for
// its user to prove, by its MD5.
QString keptArchive(const QString &cacheFolder);

// Keeps the verified archive at archivePath (which it moves, or copies where it cannot be moved)
// in place of the one kept before. Nothing is kept when the cache folder cannot take it.
void keepArchive(const QString &cacheFolder, const QString &archivePath);
