#include "Operations.h"

#include "CacheFolder.h"
#include "DatabaseOwner.h"
#include "InstallRecord.h"
#include "LocalArchive.h"
#include "ReleaseCache.h"
#include "TargetChecks.h"
#include "UpdateNote.h"
#include "UpdateTransaction.h"
#include "config/InstallLayout.h"
#include "core/ProgramInfo.h"
#include "core/Progress.h"
#include "source/HttpFetcher.h"
#include "source/ReleaseMetadata.h"
#include "source/SystemProxy.h"

#include <QDir>
#include <QFileInfo>

// The source address of older releases; configurations that still name it get the current one.
const QString LegacySourceUrl = QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/db");

FetchSettings fetchSettingsFor(const UpdateOptions &options)
{
    FetchSettings settings;
    settings.noProxy = options.noProxy;
    settings.timeoutMs = options.timeoutMs;
    settings.apiBase = options.apiBase;
    settings.retryForMs = qint64(options.retryForSeconds.value_or(0)) * 1000;
    settings.verbose = options.verbose;
    settings.apiToken = apiTokenFromEnvironment();
    return settings;
}

ExitCode prepareRun(const UpdateOptions &options, UpdateResult &result)
{
    result = UpdateResult();
    result.release.source = options.sourceUrl;
    if (result.release.source.isEmpty() || result.release.source == LegacySourceUrl)
        result.release.source = DefaultSourceUrl;
    result.installed.defaultFolder = options.databasePath.isEmpty();
    result.installed.folder = result.installed.defaultFolder
        ? defaultDatabaseFolder()
        : QDir::cleanPath(QFileInfo(options.databasePath).absoluteFilePath());
    ExitCode refusal = actAsDatabaseOwner(result);
    if (refusal != ExitCode::Ok)
        return refusal;
    refusal = checkTargetFolder(result);
    if (refusal != ExitCode::Ok)
        return refusal;
    result.installed.exists = QFileInfo(result.installed.folder).isDir();
    if (result.installed.exists)
        readInstallRecord(result);
    return ExitCode::Ok;
}

namespace {

// Copies what the release source found into the run's result, also what it found before it
// failed, so that the report shows it.
ExitCode takeRelease(UpdateResult &result, const ReleaseLookup &lookup)
{
    result.release = lookup.release;
    if (lookup.code != ExitCode::Ok)
        return result.fail(lookup.code, lookup.outcome);
    return ExitCode::Ok;
}

// Asks about the release, only whether it changed where a document of an earlier run is kept,
// and keeps what came new.
ReleaseLookup lookUpRelease(const FetchSettings &settings, const QString &source,
                            const CancelCheck &cancelCheck, CacheFolder &cache)
{
    const ReleaseLookup lookup
        = resolveRelease(settings, source, cancelCheck, readKeptReleaseDocument(cache));
    keepReleaseDocument(cache, lookup.keep);
    return lookup;
}

// What the environment gives the requests, checked before the first of them: a token that
// cannot be sent, or a proxy that cannot be spoken to.
ExitCode checkRequestEnvironment(const UpdateOptions &options, UpdateResult &result)
{
    Outcome refusal = checkApiToken();
    if (refusal.isNone() && !options.noProxy)
        refusal = checkSystemProxy();
    return refusal.isNone() ? ExitCode::Ok : result.fail(ExitCode::InvalidArgument, refusal);
}

// Asks the server and stores the answer and its message in the result.
ExitCode compareWithRelease(const UpdateOptions &options, const FetchSettings &fetchSettings,
                            UpdateResult &result, const CancelCheck &cancelCheck,
                            CacheFolder &cache)
{
    reportPhase(ProgressPhase::ReleaseData);
    const ExitCode code = options.archiveFile.isEmpty()
        ? takeRelease(result,
                      lookUpRelease(fetchSettings, result.release.source, cancelCheck, cache))
        : resolveLocalArchive(options, result, cancelCheck);
    if (code != ExitCode::Ok)
        return code;
    result.ending.updateAvailable = isUpdateAvailable(result);
    result.succeed(updateOutcome(result.ending.updateAvailable ? UpdateNote::UpdateAvailable
                                                               : UpdateNote::UpToDate));
    return ExitCode::Ok;
}

// An update run first puts back a database that an interrupted run left missing, before it
// depends on the network; what it finds installed is then read again.
ExitCode prepareUpdateRun(const UpdateOptions &options, UpdateResult &result)
{
    const ExitCode code = prepareRun(options, result);
    if (code != ExitCode::Ok)
        return code;
    const bool existed = result.installed.exists;
    clearLeftoversWithoutWaiting(result.installed.folder);
    if (existed || !QFileInfo(result.installed.folder).isDir())
        return ExitCode::Ok;
    return prepareRun(options, result);
}

// Without release data or a checksum nothing has shown that the archive exists; ask for its
// headers, so that a check does not announce an update the download would then fail to get.
// Servers that do not answer HEAD (405, 501) leave the question open, as before.
ExitCode confirmArchive(const FetchSettings &fetchSettings, UpdateResult &result,
                        const CancelCheck &cancelCheck)
{
    if (!result.ending.updateAvailable || !result.release.remoteMd5.isEmpty()
        || !result.release.remoteIdentity.isEmpty())
        return ExitCode::Ok;
    const FetchResult fetched = fetchHeaders(fetchSettings, result.release.archive, cancelCheck);
    if (fetched.code == ExitCode::Ok || fetched.httpStatus == 405 || fetched.httpStatus == 501)
        return ExitCode::Ok;
    result.ending.updateAvailable = false;
    return result.fail(fetched.code, fetched.outcome());
}

} // namespace

ExitCode runCheck(const UpdateOptions &options, UpdateResult &result,
                  const CancelCheck &cancelCheck)
{
    const FetchSettings fetchSettings = fetchSettingsFor(options);
    CacheFolder cache(cacheFolder());
    ExitCode code = prepareRun(options, result);
    if (code == ExitCode::Ok && options.archiveFile.isEmpty())
        code = checkRequestEnvironment(options, result);
    if (code == ExitCode::Ok)
        code = compareWithRelease(options, fetchSettings, result, cancelCheck, cache);
    if (code == ExitCode::Ok)
        code = confirmArchive(fetchSettings, result, cancelCheck);
    if (code != ExitCode::Ok)
        return code;
    return result.ending.updateAvailable ? ExitCode::UpdateAvailable : ExitCode::Ok;
}

ExitCode runUpdate(const UpdateOptions &options, UpdateResult &result, bool force,
                   const CancelCheck &cancelCheck)
{
    const FetchSettings fetchSettings = fetchSettingsFor(options);
    CacheFolder cache(cacheFolder());
    ExitCode code = prepareUpdateRun(options, result);
    if (code == ExitCode::Ok && options.archiveFile.isEmpty())
        code = checkRequestEnvironment(options, result);
    if (code == ExitCode::Ok)
        code = compareWithRelease(options, fetchSettings, result, cancelCheck, cache);
    if (code != ExitCode::Ok)
        return code;
    if (result.ending.updateAvailable || force)
        return installUpdate(options, fetchSettings, result, force, cancelCheck, cache);
    return ExitCode::Ok;
}
