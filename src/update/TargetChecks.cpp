#include "TargetChecks.h"

#include "DatabaseRecognition.h"
#include "config/InstallLayout.h"
#include "core/UpdateResult.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

bool isSameOrInside(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    const QString prefix = b.endsWith(QLatin1Char('/')) ? b : b + QLatin1Char('/');
    return a.startsWith(prefix);
}

QString unsafeFolderReason(const QString &path)
{
    const QString key = pathKey(path);
    if (key.isEmpty())
        return QStringLiteral("it cannot be resolved");
    if (QDir(key).isRoot())
        return QStringLiteral("it is the root of a drive");
    if (key == pathKey(QDir::homePath()))
        return QStringLiteral("it is the home folder");
    if (isSameOrInside(pathKey(QCoreApplication::applicationDirPath()), key))
        return QStringLiteral("it holds this program");
    if (isSameOrInside(pathKey(QDir::currentPath()), key))
        return QStringLiteral("it holds the current folder");
    return QString();
}

ExitCode checkTargetFolder(UpdateResult &result)
{
    const QString &database = result.database;
    const QString reason = unsafeFolderReason(database);
    if (!reason.isEmpty())
        return result.fail(ExitCode::InvalidArgument,
                           QStringLiteral("Refusing to replace %1: %2").arg(database, reason));
    if (QFileInfo(pathKey(database)).fileName() == QLatin1String("db_extra"))
        return result.fail(ExitCode::InvalidArgument,
                           QStringLiteral("Refusing to replace %1: no longer uses the extra "
                                          "database; -D names the main database folder (db)")
                               .arg(database));
    if (QFileInfo(database).isFile())
        return result.fail(
            ExitCode::InvalidArgument,
            QStringLiteral("%1 is a file; only a database folder can be updated").arg(database));
    if (!looksLikeDatabase(database))
        return result.fail(
            ExitCode::InvalidArgument,
            QStringLiteral("Refusing to replace %1: it does not look like a signature database")
                .arg(database));
    return ExitCode::Ok;
}
