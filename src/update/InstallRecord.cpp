#include "InstallRecord.h"

#include "UpdateResult.h"
#include "core/DisplayForms.h"
#include "core/Md5Text.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>

QMap<QString, QString> readKeyValueFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseKeyValueText(file.readAll());
}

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

bool writeFileAtomically(const QString &path, const QByteArray &content,
                         const FileOwnership &access)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Through the descriptor: the folder may belong to a user who could put a link at a name.
    // The owner first, since a change of owner clears set-id bits.
    if (access.known) {
        setDescriptorOwnership(file.handle(), access.owner, access.group);
        setDescriptorMode(file.handle(), access.mode);
    }
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void readInstallRecord(UpdateResult &result)
{
    const QMap<QString, QString> record
        = readKeyValueFile(result.installed.folder + QLatin1Char('/') + InstallRecordFileName);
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

bool writeInstallRecord(const UpdateResult &result, const QString &md5, const QString &installedAt)
{
    // A service running as the database's owner must read the record whatever umask and user
    // the update ran with, so it follows the rule of the database's other files: the folder's
    // owner and group, and its mode without execute bits. The swap has given the new folder the
    // replaced one's; a first installation's folder has a new folder's mode, which leaves the
    // record a new file's.
    FileOwnership access = readOwnership(result.installed.folder);
    access.mode &= 0666;
    return writeFileAtomically(result.installed.folder + QLatin1Char('/') + InstallRecordFileName,
                               composeInstallRecord(result, md5, installedAt), access);
}

QString installTimeText()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}
