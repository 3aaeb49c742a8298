#include "InstallRecord.h"

#include "UpdateResult.h"
#include "core/DisplayForms.h"
#include "core/Md5Text.h"

#include <QDateTime>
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

namespace {

void clearInstalledFields(UpdateResult &result)
{
    result.installed.md5.clear();
    result.installed.identity.clear();
    result.installed.at.clear();
    result.installed.source.clear();
}

} // namespace

void readInstallRecord(UpdateResult &result)
{
    FolderHandle folder;
    if (FolderHandle::open(result.installed.folder, folder) != FolderHandle::Open::Opened)
        return clearInstalledFields(result);
    const QMap<QString, QString> record = readKeyValueFile(folder, InstallRecordFileName);
    result.installed.md5 = parseMd5Text(record.value(QStringLiteral("Md5")).toLatin1());
    result.installed.identity = record.value(QStringLiteral("Asset"));
    // Shown as it stands, and anyone who may write to the folder may have edited it.
    result.installed.at = printableText(record.value(QStringLiteral("Installed")));
    result.installed.source = record.value(QStringLiteral("Source"));
}

QByteArray composeInstallRecord(const UpdateResult &result, const QString &md5,
                                const QString &installedAt)
{
    QString text = QStringLiteral(
        "; Written by kiv-update. Identifies the archive this database came from.\n[Update]\n");
    text += QStringLiteral("Source=") + displayAddress(result.release.source) + QLatin1Char('\n');
    text += QStringLiteral("Archive=") + displayAddress(result.release.archive) + QLatin1Char('\n');
    if (!result.release.release.isEmpty())
        text += QStringLiteral("Release=") + result.release.release + QLatin1Char('\n');
    text += QStringLiteral("Md5=") + md5 + QLatin1Char('\n');
    if (!result.release.remoteIdentity.isEmpty())
        text += QStringLiteral("Asset=") + result.release.remoteIdentity + QLatin1Char('\n');
    text += QStringLiteral("Installed=") + installedAt + QLatin1Char('\n');
    return text.toUtf8();
}

bool writeInstallRecord(const UpdateResult &result, const QString &md5, const QString &installedAt,
                        const FolderHandle &scratch)
{
    // A service running as the database's owner must read the record whatever umask the update
    // ran with, so it follows the rule of the database's other files: the folder's mode without
    // execute bits. The run is the folder's owner (a run as root has become it), so the record
    // is the owner's without a change of owner. Written from the folder's handle: a link put at
    // the record's name is replaced, never followed.
    FolderHandle folder;
    FileStatus status;
    if (FolderHandle::open(result.installed.folder, folder) != FolderHandle::Open::Opened
        || !folder.status(&status))
        return false;
    return writeFileAtomically(scratch, folder, InstallRecordFileName,
                               composeInstallRecord(result, md5, installedAt), status.mode & 0666);
}

QString installTimeText()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}
