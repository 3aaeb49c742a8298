#include "InstallRecord.h"

#include "core/DisplayForms.h"
#include "core/Md5Text.h"
#include "core/UpdateResult.h"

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

bool writeFileAtomically(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void readInstallRecord(UpdateResult &result)
{
    const QMap<QString, QString> record
        = readKeyValueFile(result.database + QLatin1Char('/') + InstallRecordFileName);
    result.installedMd5 = parseMd5Text(record.value(QStringLiteral("Md5")).toLatin1());
    result.installedIdentity = record.value(QStringLiteral("Asset"));
    // Shown as it stands, and anyone who may write to the folder may have edited it.
    result.installedAt = printableText(record.value(QStringLiteral("Installed")));
    result.installedSource = record.value(QStringLiteral("Source"));
}

QByteArray composeInstallRecord(const UpdateResult &result, const QString &md5,
                                const QString &installedAt)
{
    QString text = QStringLiteral(
        "; Written by kiv-update. Identifies the archive this database came from.\n[Update]\n");
    text += QStringLiteral("Source=") + displayAddress(result.source) + QLatin1Char('\n');
    text += QStringLiteral("Archive=") + displayAddress(result.archive) + QLatin1Char('\n');
    if (!result.release.isEmpty())
        text += QStringLiteral("Release=") + result.release + QLatin1Char('\n');
    text += QStringLiteral("Md5=") + md5 + QLatin1Char('\n');
    if (!result.remoteIdentity.isEmpty())
        text += QStringLiteral("Asset=") + result.remoteIdentity + QLatin1Char('\n');
    text += QStringLiteral("Installed=") + installedAt + QLatin1Char('\n');
    return text.toUtf8();
}

bool writeInstallRecord(const UpdateResult &result, const QString &md5, const QString &installedAt)
{
    return writeFileAtomically(result.database + QLatin1Char('/') + InstallRecordFileName,
                               composeInstallRecord(result, md5, installedAt));
}

QString installTimeText()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
}
