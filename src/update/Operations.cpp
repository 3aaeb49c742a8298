#include "Operations.h"

#include "InstallRecord.h"
#include "LocalArchive.h"
#include "TargetChecks.h"
#include "UpdateTransaction.h"
#include "config/InstallLayout.h"
#include "core/ProgramInfo.h"
#include "source/ReleaseMetadata.h"

#include <QDir>
#include <QFileInfo>

// The source address of older releases; configurations that still name it get the current one.
const QString LegacySourceUrl = QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/db");

ExitCode prepareRun(const UpdateOptions &options, UpdateResult &result)
{
    result = UpdateResult();
    result.source = options.sourceUrl;
    if (result.source.isEmpty() || result.source == LegacySourceUrl)
        result.source = DefaultSourceUrl;
    result.defaultFolder = options.databasePath.isEmpty();
    result.database = result.defaultFolder
        ? defaultDatabaseFolder()
        : QDir::cleanPath(QFileInfo(options.databasePath).absoluteFilePath());
    const ExitCode refusal = checkTargetFolder(result);
    if (refusal != ExitCode::Ok)
        return refusal;
    result.databaseExists = QFileInfo(result.database).isDir();
    if (result.databaseExists)
        readInstallRecord(result);
    return ExitCode::Ok;
}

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

namespace {

// The steps both operations share; stores the answer and its message in the result.
ExitCode prepareAndCompare(const UpdateOptions &options, UpdateResult &result,
                           const CancelCheck &cancelCheck)
{
    ExitCode code = prepareRun(options, result);
    if (code != ExitCode::Ok)
        return code;
    code = options.archiveFile.isEmpty() ? resolveRelease(options, result, cancelCheck)
                                         : resolveLocalArchive(options, result, cancelCheck);
    if (code != ExitCode::Ok)
        return code;
    result.updateAvailable = isUpdateAvailable(result);
    result.message = result.updateAvailable ? QStringLiteral("An update is available")
                                            : QStringLiteral("The database is up to date");
    return ExitCode::Ok;
}

} // namespace

ExitCode runCheck(const UpdateOptions &options, UpdateResult &result,
                  const CancelCheck &cancelCheck)
{
    const ExitCode code = prepareAndCompare(options, result, cancelCheck);
    if (code != ExitCode::Ok)
        return code;
    return result.updateAvailable ? ExitCode::UpdateAvailable : ExitCode::Ok;
}

ExitCode runUpdate(const UpdateOptions &options, UpdateResult &result, bool force,
                   const CancelCheck &cancelCheck)
{
    const ExitCode code = prepareAndCompare(options, result, cancelCheck);
    if (code != ExitCode::Ok)
        return code;
    if (result.updateAvailable || force)
        return installUpdate(options, result, force, cancelCheck);
    return ExitCode::Ok;
}
