#include "DatabaseArchive.h"

#include "ArchiveExtractor.h"
#include "DatabaseLayout.h"
#include "ZipFormat.h"
#include "core/Progress.h"
#include "platform/FileAccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace ZipFormat;

namespace {

// A link (also a dangling one) or anything that is not a folder may not stand where a folder of
// ours is expected: following it would write outside the staging folder.
bool isUnsafeFolder(const QFileInfo &info)
{
    return info.isSymLink() || (info.exists() && !info.isDir());
}

} // namespace

bool DatabaseArchiveExtractor::isSignatureFile(const QString &memberPath)
{
    const QString relative = memberPath.mid(3);
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? QString() : relative.left(slash);
    if (!isSignatureFolder(folder))
        return false;
    const QString name = relative.mid(slash + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return true;
    return name.mid(dot + 1).compare(QLatin1String("sg"), Qt::CaseInsensitive) == 0;
}

bool DatabaseArchiveExtractor::ensureStagedDirectories(const QString &folderPath)
{
    QString current = stagingPath;
    const QStringList segments = folderPath.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (cancelRequested())
            return false;
        current += QLatin1Char('/') + segment;
        const PathKind kind = pathKind(current);
        if (kind == PathKind::Other)
            return recordFailure(QStringLiteral("Unsafe staged database directory."));
        if (kind == PathKind::Missing && !QDir().mkdir(current))
            return recordFailure(QStringLiteral("Cannot create a staged database directory."));
    }
    return true;
}

// The staging folder must be ours alone: created here or found empty, and never a link.
bool DatabaseArchiveExtractor::prepareStagingFolder()
{
    const QFileInfo info(stagingPath);
    if (isUnsafeFolder(info))
        return recordFailure(QStringLiteral("Unsafe database staging directory."));
    if (!info.exists() && (stagingPath.isEmpty() || !QDir().mkpath(stagingPath)))
        return recordFailure(QStringLiteral("Cannot create the database staging directory."));
    const QDir::Filters everything
        = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    if (!QDir(stagingPath).entryList(everything).isEmpty())
        return recordFailure(QStringLiteral("Database staging directory is not empty."));
    stagingPath = QFileInfo(stagingPath).canonicalFilePath();
    if (stagingPath.isEmpty() || !QDir(stagingPath).mkdir(QStringLiteral("db")))
        return recordFailure(QStringLiteral("Cannot create the staged database."));
    stagedDbCreated = true;
    QFile::setPermissions(stagingPath + QStringLiteral("/db"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

bool DatabaseArchiveExtractor::extractOneMember(const ZipMember &member, quint32 &count)
{
    const QString target = stagingPath + QLatin1Char('/') + member.path;
    const QString folder = member.isDirectory
        ? member.path
        : member.path.left(member.path.lastIndexOf(QLatin1Char('/')));
    if (!ensureStagedDirectories(folder))
        return false;
    if (member.isDirectory)
        return extractMember(member, nullptr);
    if (pathKind(target) != PathKind::Missing)
        return recordFailure(QStringLiteral("Database archive would overwrite a staged file."));
    // New-only creation fails on any existing entry, a link included, so nothing is followed.
    QFile file;
    if (!createFileExclusive(file, target))
        return recordFailure(QStringLiteral("Cannot create a staged database file."));
    if (!extractMember(member, &file))
        return false;
    if (!file.flush())
        return recordFailure(QStringLiteral("Cannot finish writing a staged database file."));
    file.close();
    reportFileUnpacked();
    if (isSignatureFile(member.path))
        ++count;
    return true;
}

ExitCode DatabaseArchiveExtractor::runStagingSteps(quint32 &count)
{
    if (cancelRequested())
        return status;
    // Unbuffered: the reader does its own bounded reads and a read buffer would only copy.
    if (!archiveFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        recordFailure(QStringLiteral("Cannot open the database archive."));
        return status;
    }
    archiveBytes = archiveFile.size();
    if (archiveBytes < MinArchiveSize || archiveBytes > MaxArchiveSize) {
        recordFailure(QStringLiteral("Database archive is empty, truncated, or exceeds 256 MiB."));
        return status;
    }
    if (!readCentralDirectory())
        return status;
    if (members.empty()) {
        recordFailure(QStringLiteral("The archive does not contain a db directory."));
        return status;
    }
    if (!prepareStagingFolder())
        return status;
    quint32 written = 0;
    for (const ZipMember &member : members) {
        if (cancelRequested() || !extractOneMember(member, written))
            return status;
    }
    if (cancelRequested())
        return status;
    if (written == 0) {
        recordFailure(QStringLiteral("The staged database contains no usable signatures."));
        return status;
    }
    count = written;
    finished = true;
    return ExitCode::Ok;
}

void DatabaseArchiveExtractor::tearDown()
{
    if (stagedDbCreated && !finished)
        QDir(stagingPath + QStringLiteral("/db")).removeRecursively();
    archiveFile.close();
}

ExitCode extractDatabaseArchive(const QString &archivePath, const QString &stagingPath,
                                quint32 *signatureCount, QString *message,
                                const CancelCheck &cancelCheck)
{
    if (signatureCount)
        *signatureCount = 0;
    if (message)
        message->clear();
    DatabaseArchiveExtractor extractor(archivePath, stagingPath, message, cancelCheck);
    quint32 count = 0;
    const ExitCode status = extractor.runStagingSteps(count);
    extractor.tearDown();
    if (status == ExitCode::Ok && signatureCount)
        *signatureCount = count;
    return status;
}
