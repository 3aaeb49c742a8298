/*
 * Weighs recorded against published checksums and identities to tell whether a run has to install.
 */
#include "InstallDecision.h"

#include "UpdateResult.h"

bool isUpdateAvailable(const UpdateResult &result)
{
    if (!result.installed.exists)
        return true;
    // Equal MD5s settle it here, even when the identities differ; the identities count only where
    // an MD5 is missing on either side.
    if (!result.release.remoteMd5.isEmpty() && !result.installed.md5.isEmpty())
        return result.release.remoteMd5 != result.installed.md5;
    if (!result.release.remoteIdentity.isEmpty() && !result.installed.identity.isEmpty())
        return result.release.remoteIdentity != result.installed.identity;
    return true;
}

bool mustInstall(const UpdateResult &result, bool force, const QString &downloadedMd5)
{
    return !result.release.remoteMd5.isEmpty() || force || downloadedMd5 != result.installed.md5
        || result.installed.userFolder;
}
