#pragma once

// The ranged download: the new archive rebuilt from the kept one and range requests for the
// members that changed.

#include "ArchiveCache.h"
#include "core/Cancel.h"
#include "core/Outcome.h"
#include "source/FetchSettings.h"
#include "source/PublishedRelease.h"

#include <QString>

// How an archive rebuilt from the kept one ended. WholeFile: the server answered a range request
// with the whole archive, which is now in the archive file as a download of it would have left
// it, not yet checked against the release: the size and sums are those of what came.
struct RangedDownload
{
    enum class Ending { Rebuilt, WholeFile, Abandoned, Cancelled };

    Ending ending = Ending::Abandoned;
    Outcome abandonedFor; // why the whole archive has to be downloaded instead
    qint64 fetchedBytes = 0; // of the bodies of all range requests
    int requests = 0;
    // An answer named another size than the release's, as a cache on the way that holds an
    // earlier archive does; the end was then asked for once more, of the server itself.
    bool askedPastCaches = false;
    qint64 archiveSize = 0;
    QString md5; // of the rebuilt archive
    QString sha256; // empty unless the release publishes one
};

// Rebuilds the release's archive in the open file archive (emptied first) from the kept archive,
// which counts as the installed database's only while its MD5 is installedMd5 (proved while the
// requests are out, and given up at once on a cancellation), and range requests for what changed:
// the new archive's end and central directory first, then the bytes of every member that the kept
// archive does not hold as it is. The rebuilt archive counts only when its size, MD5 and SHA-256
// are the published ones, so it is byte for byte what a download of the whole archive would give;
// otherwise, when the server does not answer the ranges exactly, or when more than half of the
// archive would have to be fetched, it is abandoned and the caller downloads the whole archive.
// A server that answers the first request with the whole archive has sent the download itself.
RangedDownload downloadChangedRanges(const FetchSettings &settings, const PublishedRelease &release,
                                     const KeptArchive &kept, const QString &installedMd5,
                                     FileHandle &archive, const CancelCheck &cancelCheck);
