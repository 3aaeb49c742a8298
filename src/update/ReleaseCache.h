#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "source/PublishedRelease.h"

#include <QString>

// The release document of the last lookup that read one, kept in the cache folder as
// release.json, so that the next run asks the server only whether it changed. A file that
// cannot be read counts as none; one that cannot be written is left out. Deleting the cache
// folder, or the file, is always safe.
inline const QString ReleaseCacheFileName = QStringLiteral("release.json");

KeptReleaseDocument readKeptReleaseDocument(const QString &cacheFolder);
void keepReleaseDocument(const QString &cacheFolder, const KeptReleaseDocument &kept);
