#include "LocalArchive.h"

#include "UpdateNote.h"
#include "core/DisplayForms.h"
#include "core/Md5Text.h"
#include "source/DownloadSink.h"
#include "zip/DatabaseLayout.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr qint64 ChunkSize = 1024 * 1024;
// A companion file is small; the same bound as for a published one.
constexpr qint64 ChecksumCap = 1024 * 1024;

ExitCode cannotRead(UpdateResult &result, const QString &path)
{
    return result.fail(
        ExitCode::InvalidArgument,
        updateOutcome(UpdateNote::CannotReadArchive, { QDir::toNativeSeparators(path) }));
}

ExitCode hashFile(UpdateResult &result, QFile &file, const CancelCheck &cancelCheck, QString *md5)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    while (!file.atEnd()) {
        if (isCancelled(cancelCheck))
            return result.fail(ExitCode::Cancelled, updateOutcome(UpdateNote::Cancelled));
        const QByteArray chunk = file.read(ChunkSize);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            return cannotRead(result, file.fileName());
        if (chunk.isEmpty())
            break;
        hash.addData(chunk);
    }
    *md5 = QString::fromLatin1(hash.result().toHex());
    return ExitCode::Ok;
}

// The sum from <file>.md5; an existing companion must hold one and match.
ExitCode checkCompanion(UpdateResult &result, const QString &archivePath, const QString &md5)
{
    const QString path = archivePath + QStringLiteral(".md5");
    if (!QFileInfo::exists(path))
        return ExitCode::Ok;
    // A pipe or device in its place would block or never end.
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return result.fail(
            ExitCode::InvalidArgument,
            updateOutcome(UpdateNote::CannotReadChecksum, { QDir::toNativeSeparators(path) }));
    const QString published = parseMd5Text(file.read(ChecksumCap));
    if (published.isEmpty())
        return result.fail(
            ExitCode::VerificationFailed,
            updateOutcome(UpdateNote::ChecksumFileWithoutMd5, { QDir::toNativeSeparators(path) }));
    if (published != md5)
        return result.fail(ExitCode::VerificationFailed,
                           updateOutcome(UpdateNote::Md5Mismatch, { published, md5 }));
    return ExitCode::Ok;
}

} // namespace

ExitCode resolveLocalArchive(const UpdateOptions &options, UpdateResult &result,
                             const CancelCheck &cancelCheck)
{
    const QString path = QDir::cleanPath(QFileInfo(options.archiveFile).absoluteFilePath());
    result.release.source = path;
    result.release.archive = path;
    result.release.assetName = printableText(QFileInfo(path).fileName());
    QFile file(path);
    if (options.archiveFile.isEmpty() || !QFileInfo(path).isFile()
        || !file.open(QIODevice::ReadOnly))
        return cannotRead(result, path);
    result.release.archiveSize = file.size();
    if (result.release.archiveSize > MaxArchiveSize)
        return result.fail(ExitCode::VerificationFailed,
                           updateOutcome(UpdateNote::ArchiveTooLarge));
    QString md5;
    ExitCode code = hashFile(result, file, cancelCheck, &md5);
    if (code == ExitCode::Ok)
        code = checkCompanion(result, path, md5);
    if (code == ExitCode::Ok)
        result.release.remoteMd5 = md5;
    return code;
}

ExitCode copyLocalArchive(UpdateResult &result, FileHandle &target, const CancelCheck &cancelCheck,
                          QString *md5)
{
    QFile source(result.release.archive);
    if (!source.open(QIODevice::ReadOnly))
        return cannotRead(result, result.release.archive);
    HashingFileSink sink(target, false);
    qint64 copied = 0;
    while (!source.atEnd() && copied <= MaxArchiveSize) {
        if (isCancelled(cancelCheck))
            return result.fail(ExitCode::Cancelled, updateOutcome(UpdateNote::Cancelled));
        const QByteArray chunk = source.read(qMin(ChunkSize, MaxArchiveSize + 1 - copied));
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError)
            return cannotRead(result, result.release.archive);
        if (chunk.isEmpty())
            break;
        if (!sink.write(chunk))
            return result.fail(ExitCode::DatabaseError,
                               updateOutcome(UpdateNote::CannotWriteDownload));
        copied += chunk.size();
    }
    if (result.release.archiveSize >= 0 && result.release.archiveSize != copied)
        return result.fail(ExitCode::VerificationFailed, updateOutcome(UpdateNote::SizeMismatch));
    *md5 = sink.md5();
    return ExitCode::Ok;
}
