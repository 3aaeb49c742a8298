#include "InstallRecord.h"

#include "UpdateNote.h"
#include "UpdateResult.h"
#include "core/DisplayForms.h"
#include "core/Md5Text.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRandomGenerator>

QMap<QString, QString> parseKeyValueText(const QByteArray &text)
{
    QMap<QString, QString> values;
    for (const QByteArray &bytes : text.split('\n')) {
        const QString line = QString::fromUtf8(bytes).trimmed();
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        values.insert(line.left(equals), line.mid(equals + 1));
    }
    return values;
}

namespace {

constexpr int TemporaryNameAttempts = 100;

// A name of the run's own next to name: created with nothing at it, it holds the new bytes until
// the rename, and is never a link or a file that someone else put there.
QString temporaryName(const QString &name)
{
    return QStringLiteral(".%1.%2.tmp")
        .arg(name)
        .arg(QRandomGenerator::global()->generate() % 1000000, 6, 10, QLatin1Char('0'));
}

// The install record is a few hundred bytes; anything far bigger is not one.
constexpr qint64 MaxRecordSize = 1024 * 1024;

} // namespace

bool writeFileAtomically(const FolderHandle &scratch, const FolderHandle &folder,
                         const QString &name, const QByteArray &content, unsigned mode)
{
    for (int attempt = 0; attempt < TemporaryNameAttempts; ++attempt) {
        const QString temporary = temporaryName(name);
        FileHandle file;
        switch (scratch.createFile(temporary, file)) {
        case FolderHandle::Creation::Created:
            break;
        case FolderHandle::Creation::Exists:
            continue;
        case FolderHandle::Creation::Failed:
            return false;
        }
        const bool written = (mode == 0 || file.setMode(mode))
            && file.writeAll(content.constData(), content.size()) && file.sync() && file.close();
        if (written && scratch.replaceEntry(temporary, folder, name))
            return true;
        file.close(); // Windows removes no file that is still open
        scratch.removeEntry(nativeEntryName(temporary));
        return false;
    }
    return false;
}

QMap<QString, QString> readKeyValueFile(const FolderHandle &folder, const QString &name)
{
    FileHandle file;
    FileStatus folderStatus;
    FileStatus fileStatus;
    // Only a plain file of the folder's owner, who alone may put one there, or of root (an older
    // run as root left the record as its own) is the record.
    if (!folder.status(&folderStatus) || !folder.openToRead(name, file) || !file.status(&fileStatus)
        || !fileStatus.isRegularFile
        || (fileStatus.owner != folderStatus.owner && fileStatus.owner != 0)
        || fileStatus.size > MaxRecordSize)
        return {};
    QByteArray text(int(fileStatus.size), '\0');
    if (!file.readAt(0, text.data(), text.size()))
        return {};
    return parseKeyValueText(text);
}

InstallRecord readInstallRecord(const QString &database)
{
    FolderHandle folder;
    if (FolderHandle::open(database, folder) != FolderHandle::Open::Opened)
        return {};
    const QMap<QString, QString> values = readKeyValueFile(folder, InstallRecordFileName);
    InstallRecord record;
    record.md5 = parseMd5Text(values.value(QStringLiteral("Md5")).toLatin1());
    record.identity = values.value(QStringLiteral("Asset"));
    // Shown as it stands, and anyone who may write to the folder may have edited it.
    record.at = printableText(values.value(QStringLiteral("Installed")));
    record.source = values.value(QStringLiteral("Source"));
    record.previous.md5 = parseMd5Text(values.value(QStringLiteral("PreviousMd5")).toLatin1());
    record.previous.identity = values.value(QStringLiteral("PreviousAsset"));
    record.previousSource = values.value(QStringLiteral("PreviousSource"));
    record.heldBack.md5 = parseMd5Text(values.value(QStringLiteral("HeldBackMd5")).toLatin1());
    record.heldBack.identity = values.value(QStringLiteral("HeldBackAsset"));
    return record;
}

InstalledDatabase readInstalledDatabase(InstalledDatabase target)
{
    target.exists = QFileInfo(target.folder).isDir();
    static_cast<InstallRecord &>(target)
        = target.exists ? readInstallRecord(target.folder) : InstallRecord();
    return target;
}

namespace {

QString markLines(const char *prefix, const ArchiveMark &mark)
{
    QString lines;
    if (!mark.md5.isEmpty())
        lines += QLatin1String(prefix) + QStringLiteral("Md5=") + mark.md5 + QLatin1Char('\n');
    if (!mark.identity.isEmpty())
        lines
            += QLatin1String(prefix) + QStringLiteral("Asset=") + mark.identity + QLatin1Char('\n');
    return lines;
}

} // namespace

RecordHistory historyAfterInstalling(const InstalledDatabase &installed)
{
    RecordHistory history;
    // Only an archive the record names by its MD5 can be proved to be the one kept for it.
    if (installed.exists && !installed.md5.isEmpty()) {
        history.previous = { installed.md5, installed.identity };
        history.previousSource = installed.source;
    }
    return history;
}

RecordHistory historyAfterRollingBack(const InstalledDatabase &installed)
{
    RecordHistory history;
    history.heldBack = { installed.md5, installed.identity };
    return history;
}

RecordHistory historyKept(const InstallRecord &record)
{
    return { record.previous, record.previousSource, record.heldBack };
}

QByteArray composeInstallRecord(const PublishedRelease &release, const QString &md5,
                                const QString &installedAt, const RecordHistory &history)
{
    QString text = QStringLiteral(
        "; Written by kiv-update. Identifies the archive this database came from.\n[Update]\n");
    text += QStringLiteral("Source=") + displayAddress(release.source) + QLatin1Char('\n');
    text += QStringLiteral("Archive=") + displayAddress(release.archive) + QLatin1Char('\n');
    if (!release.release.isEmpty())
        text += QStringLiteral("Release=") + release.release + QLatin1Char('\n');
    text += QStringLiteral("Md5=") + md5 + QLatin1Char('\n');
    if (!release.remoteIdentity.isEmpty())
        text += QStringLiteral("Asset=") + release.remoteIdentity + QLatin1Char('\n');
    text += QStringLiteral("Installed=") + installedAt + QLatin1Char('\n');
    text += markLines("Previous", history.previous);
    if (!history.previous.isEmpty() && !history.previousSource.isEmpty())
        text += QStringLiteral("PreviousSource=") + history.previousSource + QLatin1Char('\n');
    text += markLines("HeldBack", history.heldBack);
    return text.toUtf8();
}

bool writeInstallRecord(const QString &database, const PublishedRelease &release,
                        const QString &md5, const QString &installedAt, const FolderHandle &scratch,
                        const RecordHistory &history)
{
    // A service running as the database's owner must read the record whatever umask the update
    // ran with, so it follows the rule of the database's other files: the folder's mode without
    // execute bits. The run is the folder's owner (a run as root has become it), so the record
    // is the owner's without a change of owner. Written from the folder's handle: a link put at
    // the record's name is replaced, never followed.
    FolderHandle folder;
    FileStatus status;
    if (FolderHandle::open(database, folder) != FolderHandle::Open::Opened
        || !folder.status(&status))
        return false;
    return writeFileAtomically(scratch, folder, InstallRecordFileName,
                               composeInstallRecord(release, md5, installedAt, history),
                               status.mode & 0666);
}

// The target as the installation left it: the record's fields, also where the record could not
// be written (its MD5 is then not known).
InstalledDatabase installedTarget(InstalledDatabase target, const PublishedRelease &release,
                                  const QString &md5, bool recorded, const QString &installedAt,
                                  const RecordHistory &history)
{
    target.previous = recorded ? history.previous : ArchiveMark();
    target.previousSource = recorded ? history.previousSource : QString();
    target.heldBack = recorded ? history.heldBack : ArchiveMark();
    target.exists = true;
    target.md5 = recorded ? md5 : QString();
    target.identity = release.remoteIdentity;
    target.source = release.source;
    target.at = installedAt;
    return target;
}

Outcome installedNote(const InstalledDatabase &target, quint32 signatures, bool recorded)
{
    const QStringList details { QString::number(signatures), target.folder };
    if (!recorded)
        return updateOutcome(UpdateNote::InstalledWithoutRecord, details);
    return updateOutcome(
        target.userFolder ? UpdateNote::InstalledToUserFolder : UpdateNote::Installed, details);
}

QString installTimeText()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}
