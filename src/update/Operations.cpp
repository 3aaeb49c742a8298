#include "Operations.h"

#include "ArchiveCache.h"
#include "CacheFolder.h"
#include "ConfiguredCommands.h"
#include "DatabaseOwner.h"
#include "InstallDecision.h"
#include "InstallRecord.h"
#include "LocalArchive.h"
#include "ReleaseCache.h"
#include "TargetChecks.h"
#include "TargetChoice.h"
#include "UpdateNote.h"
#include "UpdateTransaction.h"
#include "config/InstallLayout.h"
#include "core/DisplayForms.h"
#include "core/Duration.h"
#include "core/ProgramInfo.h"
#include "core/Progress.h"
#include "source/HttpFetcher.h"
#include "source/ReleaseMetadata.h"
#include "source/SystemProxy.h"

#include <QDateTime>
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

namespace {

QString sourceAddress(const UpdateOptions &options)
{
    if (options.sourceUrl.isEmpty() || options.sourceUrl == LegacySourceUrl)
        return DefaultSourceUrl;
    return options.sourceUrl;
}

// The target folder, claimed for the run: a run as root becomes its owner, and a folder that
// must never be replaced is refused.
StepEnd claimTarget(const QString &folder)
{
    const StepEnd owner = actAsDatabaseOwner(folder);
    return owner.failed() ? owner : checkTargetFolder(folder);
}

// What a run has found so far, step by step; a failure keeps it, so that the report shows it.
struct RunFindings
{
    QString source;
    InstalledDatabase installed;
    bool lookedUp = false;
    PublishedRelease release;
    bool updateAvailable = false;
    bool due = true; // an available update may be installed now (the outcome says when not)
    TransactionReport transaction;
    bool transactionRan = false;
    Outcome noticeFailure;
};

// The report of a run that ended as end says.
UpdateResult assembleResult(const RunFindings &found, const StepEnd &end)
{
    UpdateResult result;
    result.release = found.release;
    if (!found.lookedUp)
        result.release.source = found.source;
    result.installed = found.installed;
    result.ending.updateAvailable = found.updateAvailable;
    if (found.transactionRan) {
        const TransactionReport &transaction = found.transaction;
        result.installed = transaction.installed;
        result.ending.updateAvailable = found.updateAvailable && transaction.updateAvailable;
        result.ending.installed = transaction.installedNew;
        result.ending.signatures = transaction.signatures;
        result.ending.reusedFiles = transaction.reusedFiles;
        result.ending.signatureChecked = transaction.signatureChecked;
        result.ending.signedComment = transaction.signedComment;
    }
    result.ending.outcome = end.outcome;
    if (end.failed())
        result.ending.failureDetail = detailOf(end.outcome);
    result.ending.noticeFailure = found.noticeFailure;
    return result;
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
StepEnd checkRequestEnvironment(const UpdateOptions &options)
{
    if (!options.archiveFile.isEmpty())
        return {};
    Outcome refusal = checkApiToken();
    if (refusal.isNone() && !options.noProxy)
        refusal = checkSystemProxy();
    if (refusal.isNone())
        return {};
    return stepFailed(ExitCode::InvalidArgument, refusal);
}

// Without release data or a checksum nothing has shown that the archive exists; ask for its
// headers, so that a check does not announce an update the download would then fail to get.
// Servers that do not answer HEAD (405, 501) leave the question open, as before.
StepEnd confirmArchive(const FetchSettings &fetchSettings, const PublishedRelease &release,
                       const CancelCheck &cancelCheck)
{
    if (!release.remoteMd5.isEmpty() || !release.remoteIdentity.isEmpty())
        return {};
    const FetchResult fetched = fetchHeaders(fetchSettings, release.archive, cancelCheck);
    if (fetched.code == ExitCode::Ok || fetched.httpStatus == 405 || fetched.httpStatus == 501)
        return {};
    return stepFailed(fetched.code, fetched.outcome());
}

// When the published archive was made public: the release's time for its asset, else what the
// server says of the archive itself (a HEAD request); 0 when neither tells.
struct PublicationTime
{
    StepEnd end;
    quint64 at = 0;
};

PublicationTime publicationTimeOf(const FetchSettings &fetchSettings,
                                  const PublishedRelease &release, const CancelCheck &cancelCheck)
{
    if (release.archiveTime != 0)
        return { {}, release.archiveTime };
    const FetchResult fetched = fetchHeaders(fetchSettings, release.archive, cancelCheck);
    if (fetched.code == ExitCode::Ok)
        return { {}, fetched.modifiedTime };
    if (fetched.httpStatus == 405 || fetched.httpStatus == 501)
        return {};
    return { stepFailed(fetched.code, fetched.outcome()), 0 };
}

// The archive to roll back to, as the install record names it.
PublishedRelease previousRelease(const InstalledDatabase &installed)
{
    PublishedRelease release;
    release.source = installed.previousSource;
    release.assetName = PreviousArchiveFileName;
    release.remoteMd5 = installed.previous.md5;
    release.remoteIdentity = installed.previous.identity;
    return release;
}

Outcome availabilityNote(bool updateAvailable)
{
    return updateOutcome(updateAvailable ? UpdateNote::UpdateAvailable : UpdateNote::UpToDate);
}

// One run's steps, in their order. Each step's value is kept in the findings as it comes; the
// report is made from them when the run ends.
class Run
{
public:
    Run(const UpdateOptions &options, const CancelCheck &cancelCheck)
        : m_options(options)
        , m_fetchSettings(fetchSettingsFor(options))
        , m_cancelCheck(cancelCheck)
        , m_cache(cacheFolder())
    { }

    StepEnd check();
    StepEnd update(bool force);
    StepEnd rollback();

    ExitCode finish(const StepEnd &end, UpdateResult &result) const
    {
        result = assembleResult(m_found, end);
        return end.code;
    }

private:
    StepEnd prepare(bool clearLeftovers);
    StepEnd compareWithRelease();
    StepEnd judgeAge(const StepEnd &found);
    void noticeIfInstalled();

    const UpdateOptions &m_options;
    const FetchSettings m_fetchSettings;
    const CancelCheck &m_cancelCheck;
    CacheFolder m_cache;
    RunFindings m_found;
};

StepEnd Run::prepare(bool clearLeftovers)
{
    // Nothing else tells where the kept release document and archives are, which the user may
    // want to inspect or delete.
    reportNote(m_cache.path().isEmpty()
                   ? updateOutcome(UpdateNote::NoCacheFolder)
                   : updateOutcome(UpdateNote::CacheFolderNamed,
                                   { QDir::toNativeSeparators(m_cache.path()) }));
    const PreparedRun prepared = prepareRun(m_options, clearLeftovers);
    m_found.source = prepared.source;
    m_found.installed = prepared.installed;
    return prepared.end;
}

// Asks the server, or reads the local archive, and decides whether the release is news.
StepEnd Run::compareWithRelease()
{
    reportPhase(ProgressPhase::ReleaseData);
    const ReleaseLookup lookup = m_options.archiveFile.isEmpty()
        ? lookUpRelease(m_fetchSettings, m_found.source, m_cancelCheck, m_cache)
        : resolveLocalArchive(m_options.archiveFile, m_cancelCheck);
    m_found.lookedUp = true;
    m_found.release = lookup.release;
    if (lookup.code != ExitCode::Ok)
        return stepFailed(lookup.code, lookup.outcome);
    m_found.updateAvailable = isUpdateAvailable(m_found.release, m_found.installed);
    if (m_found.updateAvailable && isHeldBack(m_found.release, m_found.installed)) {
        m_found.updateAvailable = false;
        return { ExitCode::Ok, updateOutcome(UpdateNote::HeldBack) };
    }
    return { ExitCode::Ok, availabilityNote(m_found.updateAvailable) };
}

// With a minimum age, an available update waits until its archive has been public that long: a
// fleet that follows a release this way installs only what others have run for a while. A
// local archive is the user's own choice and never waits.
StepEnd Run::judgeAge(const StepEnd &found)
{
    if (!m_options.minAgeSeconds || !m_options.archiveFile.isEmpty() || !m_found.updateAvailable)
        return found;
    const PublicationTime published
        = publicationTimeOf(m_fetchSettings, m_found.release, m_cancelCheck);
    if (published.end.failed())
        return published.end;
    const QString minimum = durationText(*m_options.minAgeSeconds);
    if (published.at == 0) {
        m_found.due = false;
        return { ExitCode::Ok, updateOutcome(UpdateNote::PublicationTimeUnknown, { minimum }) };
    }
    m_found.release.archiveTime = published.at;
    const quint64 dueAt = published.at + *m_options.minAgeSeconds;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now >= 0 && quint64(now) >= dueAt)
        return found;
    m_found.due = false;
    return { ExitCode::Ok,
             updateOutcome(UpdateNote::NotYetDue,
                           { utcTimeText(published.at), utcTimeText(dueAt), minimum }) };
}

// After the lock is released, so that what the notice starts (a scanner reloading its database)
// may run the next update at once.
void Run::noticeIfInstalled()
{
    if (m_found.transaction.installedNew)
        m_found.noticeFailure
            = noticeInstallation(m_options, m_found.transaction.installed, m_cancelCheck);
}

StepEnd Run::check()
{
    StepEnd end = prepare(false);
    if (!end.failed())
        end = checkRequestEnvironment(m_options);
    if (!end.failed())
        end = compareWithRelease();
    if (!end.failed())
        end = judgeAge(end);
    if (end.failed() || !m_found.updateAvailable || !m_found.due)
        return end;
    const StepEnd confirmed = confirmArchive(m_fetchSettings, m_found.release, m_cancelCheck);
    if (confirmed.failed()) {
        m_found.updateAvailable = false;
        return confirmed;
    }
    return { ExitCode::UpdateAvailable, end.outcome };
}

StepEnd Run::update(bool force)
{
    StepEnd end = prepare(true);
    if (!end.failed())
        end = checkRequestEnvironment(m_options);
    if (!end.failed())
        end = compareWithRelease();
    if (!end.failed() && !force)
        end = judgeAge(end);
    if (end.failed() || !((m_found.updateAvailable && m_found.due) || force))
        return end;
    m_found.transaction
        = installUpdate(m_options, m_fetchSettings, m_found.release, m_found.installed, force,
                        InstallKind::Update, m_cancelCheck, m_cache);
    m_found.transactionRan = true;
    noticeIfInstalled();
    return m_found.transaction.end;
}

// Offline: the archive the record names as the previous one, from the cache, through the same
// staging, lock, journal and swap as an update.
StepEnd Run::rollback()
{
    const StepEnd end = prepare(true);
    if (end.failed())
        return end;
    const InstalledDatabase &installed = m_found.installed;
    if (!installed.exists || installed.previous.md5.isEmpty())
        return stepFailed(ExitCode::DatabaseError,
                          updateOutcome(UpdateNote::NothingToRollBackTo, { installed.folder }));
    m_found.lookedUp = true;
    m_found.release = previousRelease(installed);
    m_found.transaction = installUpdate(m_options, m_fetchSettings, m_found.release, installed,
                                        true, InstallKind::Rollback, m_cancelCheck, m_cache);
    m_found.transactionRan = true;
    noticeIfInstalled();
    return m_found.transaction.end;
}

} // namespace

PreparedRun prepareRun(const UpdateOptions &options, bool clearLeftovers)
{
    PreparedRun prepared { {}, sourceAddress(options), namedTarget(options) };
    const QString &folder = prepared.installed.folder;
    prepared.end = claimTarget(folder);
    if (prepared.end.failed())
        return prepared;
    if (clearLeftovers) {
        const bool existed = QFileInfo(folder).isDir();
        clearLeftoversWithoutWaiting(folder);
        // A folder that came back is claimed again: it may be another user's.
        if (!existed && QFileInfo(folder).isDir())
            prepared.end = actAsDatabaseOwner(folder);
    }
    if (!prepared.end.failed())
        prepared.installed = readInstalledDatabase(prepared.installed);
    return prepared;
}

ExitCode runCheck(const UpdateOptions &options, UpdateResult &result,
                  const CancelCheck &cancelCheck)
{
    Run run(options, cancelCheck);
    return run.finish(run.check(), result);
}

ExitCode runUpdate(const UpdateOptions &options, UpdateResult &result, bool force,
                   const CancelCheck &cancelCheck)
{
    Run run(options, cancelCheck);
    return run.finish(run.update(force), result);
}

ExitCode runRollback(const UpdateOptions &options, UpdateResult &result,
                     const CancelCheck &cancelCheck)
{
    Run run(options, cancelCheck);
    return run.finish(run.rollback(), result);
}
