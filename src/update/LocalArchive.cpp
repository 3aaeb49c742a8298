#include "LocalArchive.h"

#include "UpdateNote.h"
#include "core/DisplayForms.h"
#include "core/Md5Text.h"
#include "source/DownloadSink.h"
#include "zip/DatabaseLayout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr qint64 ChunkSize = 1024 * 1024;
// A companion file is small; the same bound as for a published one.
constexpr qint64 ChecksumCap = 1024 * 1024;

StepEnd cannotRead(const QString &path)
{
    return stepFailed(
        ExitCode::InvalidArgument,
        updateOutcome(UpdateNote::CannotReadArchive, { QDir::toNativeSeparators(path) }));
}

StepEnd cancelled()
{
    return stepFailed(ExitCode::Cancelled, updateOutcome(UpdateNote::Cancelled));
}

// The sum from <file>.md5; an existing companion must hold one and match.
StepEnd checkCompanion(const QString &archivePath, const QString &md5)
{
    const QString path = archivePath + QStringLiteral(".md5");
    if (!QFileInfo::exists(path))
        return {};
    // A pipe or device in its place would block or never end.
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return stepFailed(
            ExitCode::InvalidArgument,
            updateOutcome(UpdateNote::CannotReadChecksum, { QDir::toNativeSeparators(path) }));
    const QString published = parseMd5Text(file.read(ChecksumCap));
    if (published.isEmpty())
        return stepFailed(
            ExitCode::VerificationFailed,
            updateOutcome(UpdateNote::ChecksumFileWithoutMd5, { QDir::toNativeSeparators(path) }));
    if (published != md5)
        return stepFailed(ExitCode::VerificationFailed,
                          updateOutcome(UpdateNote::Md5Mismatch, { published, md5 }));
    return {};
}

// A ZIP archive starts with one of its records: a member's local header, or, without members,
// the end record (ZIP64's or the plain one); or with the marker of a split archive, which the
// reader then refuses by name. Anything else is some other file the user named by mistake, which
// deserves that sentence rather than one about a damaged archive.
bool startsLikeZip(QFile &file)
{
    const QByteArray start = file.peek(4);
    if (start.size() < 4 || !start.startsWith("PK"))
        return false;
    const QByteArray kind = start.mid(2);
    return kind == QByteArray("\x03\x04", 2) || kind == QByteArray("\x05\x06", 2)
        || kind == QByteArray("\x06\x06", 2) || kind == QByteArray("\x07\x08", 2);
}

ReleaseLookup failedLookup(PublishedRelease release, const StepEnd &end)
{
    ReleaseLookup lookup;
    lookup.code = end.code;
    lookup.outcome = end.outcome;
    lookup.release = std::move(release);
    return lookup;
}

} // namespace

ReleaseLookup resolveLocalArchive(const QString &archiveFile, const CancelCheck &cancelCheck)
{
    PublishedRelease release;
    const QString path = QDir::cleanPath(QFileInfo(archiveFile).absoluteFilePath());
    release.source = path;
    release.archive = path;
    release.assetName = printableText(QFileInfo(path).fileName());
    QFile file(path);
    if (archiveFile.isEmpty() || !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return failedLookup(release, cannotRead(path));
    release.archiveSize = file.size();
    if (!startsLikeZip(file))
        return failedLookup(release,
                            stepFailed(ExitCode::VerificationFailed,
                                       updateOutcome(UpdateNote::NotAZipArchive,
                                                     { QDir::toNativeSeparators(path) })));
    if (release.archiveSize > MaxArchiveSize)
        return failedLookup(
            release,
            stepFailed(ExitCode::VerificationFailed, updateOutcome(UpdateNote::ArchiveTooLarge)));
    const FileDigest digest = digestDevice(file, cancelCheck);
    if (!digest.read)
        return failedLookup(release, isCancelled(cancelCheck) ? cancelled() : cannotRead(path));
    const StepEnd companion = checkCompanion(path, digest.md5);
    if (companion.failed())
        return failedLookup(release, companion);
    release.remoteMd5 = digest.md5;
    return failedLookup(release, {});
}

ObtainedArchive copyLocalArchive(const PublishedRelease &release, FileHandle &target,
                                 const CancelCheck &cancelCheck)
{
    QFile source(release.archive);
    if (!source.open(QIODevice::ReadOnly))
        return { cannotRead(release.archive) };
    HashingFileSink sink(target, false);
    qint64 copied = 0;
    while (!source.atEnd() && copied <= MaxArchiveSize) {
        if (isCancelled(cancelCheck))
            return { cancelled() };
        const QByteArray chunk = source.read(qMin(ChunkSize, MaxArchiveSize + 1 - copied));
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError)
            return { cannotRead(release.archive) };
        if (chunk.isEmpty())
            break;
        if (!sink.write(chunk))
            return { stepFailed(ExitCode::DatabaseError,
                                updateOutcome(UpdateNote::CannotWriteDownload)) };
        copied += chunk.size();
    }
    if (release.archiveSize >= 0 && release.archiveSize != copied)
        return { stepFailed(ExitCode::VerificationFailed,
                            updateOutcome(UpdateNote::SizeMismatch)) };
    return { {}, sink.md5(), QString() };
}
