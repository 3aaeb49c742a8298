/*
 * Recovers settings in one pass over the file: a group header sets the current group, and the
 * entries below it are joined with that group into a full key, which is matched in exact letter
 * case against the keys defined here. Values already present in the caller's StoredSettings win
 * over the file, and within the file the first non-empty value of a repeated key wins.
 */
#include "LenientIniReader.h"

#include <QFile>

const QString DatabasePathKey = QStringLiteral("Scan/Kiv/Database/Main/Path");
const QString UpdateUrlKey = QStringLiteral("Scan/Kiv/Database/Main/UpdateUrl");
const QString RetryForKey = QStringLiteral("Scan/Kiv/Update/RetryFor");
const QString PublicKeyKey = QStringLiteral("Scan/Kiv/Update/PublicKey");
const QString MinAgeKey = QStringLiteral("Scan/Kiv/Update/MinAge");
const QString TestCommandKey = QStringLiteral("Scan/Kiv/Update/TestCommand");
const QString TestTimeoutKey = QStringLiteral("Scan/Kiv/Update/TestTimeout");
const QString OnUpdateKey = QStringLiteral("Scan/Kiv/Update/OnUpdate");
const QString LogFileKey = QStringLiteral("Scan/Kiv/Update/LogFile");

namespace {

bool isGroupLine(const QString &line)
{
    return line.startsWith(QLatin1Char('[')) && line.contains(QLatin1Char(']'));
}

QString groupName(const QString &line)
{
    // For "[Scan]" the bracket is at 5, so four characters from position 1 give "Scan"; text after
    // the bracket is ignored.
    const QString name = line.mid(1, line.indexOf(QLatin1Char(']')) - 1);
    // Keys outside any group end up in General; it names no group of its own.
    return name == QLatin1String("General") ? QString() : name;
}

QString unquoted(const QString &value)
{
    // A lone quote mark both starts and ends with one; the size check keeps it as it is.
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        return value.mid(1, value.size() - 2);
    return value;
}

void takeIfEmpty(QString &target, const QString &value)
{
    if (target.isEmpty())
        target = value;
}

void readEntry(const QString &group, const QString &line, StoredSettings &settings)
{
    const int equals = line.indexOf(QLatin1Char('='));
    // Skips lines without '=' (-1) and with nothing before it (0). Only the first '=' splits, so a
    // URL value may hold more.
    if (equals <= 0)
        return;
    const QString name = line.left(equals).trimmed();
    QString key = group.isEmpty() ? name : group + QLatin1Char('/') + name;
    // Under [Scan], the name Kiv\Update\MinAge becomes Scan/Kiv/Update/MinAge, the form the keys
    // use.
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Trimmed before unquoting, so blanks inside the quotes survive.
    const QString value = unquoted(line.mid(equals + 1).trimmed());
    if (key == DatabasePathKey)
        takeIfEmpty(settings.databasePath, value);
    else if (key == UpdateUrlKey)
        takeIfEmpty(settings.updateUrl, value);
    else if (key == RetryForKey)
        takeIfEmpty(settings.retryFor, value);
    else if (key == PublicKeyKey)
        takeIfEmpty(settings.publicKey, value);
    else if (key == MinAgeKey)
        takeIfEmpty(settings.minAge, value);
    else if (key == TestCommandKey)
        takeIfEmpty(settings.testCommand, value);
    else if (key == TestTimeoutKey)
        takeIfEmpty(settings.testTimeout, value);
    else if (key == OnUpdateKey)
        takeIfEmpty(settings.onUpdate, value);
    else if (key == LogFileKey)
        takeIfEmpty(settings.logFile, value);
}

} // namespace

bool readSettingsLeniently(const QString &filePath, StoredSettings &settings)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QString group;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (isGroupLine(line))
            group = groupName(line);
        else if (!line.startsWith(QLatin1Char(';')) && !line.startsWith(QLatin1Char('#')))
            readEntry(group, line, settings);
    }
    // True even when no key matched.
    return true;
}
