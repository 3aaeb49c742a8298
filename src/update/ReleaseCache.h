#pragma once

// The release document kept from the last answer, for the next conditional request.

#include "CacheFolder.h"
#include "source/PublishedRelease.h"

#include <QString>

// The release document of the last lookup that read one, kept in the cache folder as
// release.json, so that the next run asks the server only whether it changed. A file that
// cannot be read counts as none, and so does anything but a regular file of this user's; one
// that cannot be written is left out. Deleting the cache folder, or the file, is always safe.
inline const QString ReleaseCacheFileName = QStringLiteral("release.json");

KeptReleaseDocument readKeptReleaseDocument(CacheFolder &cache);
void keepReleaseDocument(CacheFolder &cache, const KeptReleaseDocument &kept);
