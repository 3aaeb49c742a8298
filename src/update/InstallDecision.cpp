#include "InstallDecision.h"

#include "UpdateResult.h"

bool isUpdateAvailable(const UpdateResult &result)
{
    if (!result.databaseExists)
        return true;
    if (!result.remoteMd5.isEmpty() && !result.installedMd5.isEmpty())
        return result.remoteMd5 != result.installedMd5;
    if (!result.remoteIdentity.isEmpty() && !result.installedIdentity.isEmpty())
        return result.remoteIdentity != result.installedIdentity;
    return true;
}

bool mustInstall(const UpdateResult &result, bool force, const QString &downloadedMd5)
{
    return !result.remoteMd5.isEmpty() || force || downloadedMd5 != result.installedMd5
        || result.userFolder;
}
