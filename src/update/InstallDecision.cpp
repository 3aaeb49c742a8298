/*
 * An MD5 known on both sides outranks the asset identity, and with neither to compare, the checks
 * for news and for a held-back archive favour installing.
 */
#include "InstallDecision.h"

bool isUpdateAvailable(const PublishedRelease &release, const InstalledDatabase &installed)
{
    if (!installed.exists)
        return true;
    // Equal MD5s settle it, so the same bytes under a new identity are no update.
    if (!release.remoteMd5.isEmpty() && !installed.md5.isEmpty())
        return release.remoteMd5 != installed.md5;
    if (!release.remoteIdentity.isEmpty() && !installed.identity.isEmpty())
        return release.remoteIdentity != installed.identity;
    return true;
}

bool mustInstall(const PublishedRelease &release, const InstalledDatabase &installed, bool force,
                 const QString &downloadedMd5)
{
    // The downloaded MD5 decides only when none was published; an unknown installed.md5 is empty,
    // differs from a real sum and so installs.
    return !release.remoteMd5.isEmpty() || force || downloadedMd5 != installed.md5
        || installed.userFolder;
}

bool isHeldBack(const PublishedRelease &release, const InstalledDatabase &installed,
                const QString &archiveMd5)
{
    const ArchiveMark &held = installed.heldBack;
    const QString md5 = archiveMd5.isEmpty() ? release.remoteMd5 : archiveMd5;
    // Differing MD5s release the archive even where the identities match.
    if (!md5.isEmpty() && !held.md5.isEmpty())
        return md5 == held.md5;
    if (!release.remoteIdentity.isEmpty() && !held.identity.isEmpty())
        return release.remoteIdentity == held.identity;
    return false;
}
