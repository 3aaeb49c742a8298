#include "InstallLayout.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// The name of the database folder beside the program and in the user's folder. The settings
// layer does not see the archive's rules in zip/DatabaseLayout.h; the name is the same there.
const QString DefaultDatabaseFolderName = QStringLiteral("db");

QString environmentText(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

QString absoluteCleanPath(const QString &path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

bool isRegularFile(const QString &folder, const QString &name)
{
    return QFileInfo(QDir(folder).filePath(name)).isFile();
}

// The Windows local application data folder; elsewhere the generic per-user data location
// stands in for it.
QString localAppDataFolder()
{
    const QString local = environmentText("LOCALAPPDATA");
    if (!local.isEmpty())
        return local;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

} // namespace

QString applicationFolder()
{
    return QCoreApplication::applicationDirPath();
}

bool isPortableInstallIn(const QString &applicationFolder)
{
    return isRegularFile(applicationFolder, QStringLiteral("PORTABLE"))
        || isRegularFile(applicationFolder, QStringLiteral("portable"));
}

bool isPortableInstall()
{
    return isPortableInstallIn(applicationFolder());
}

QString userDataFolder()
{
    // The override names the final folder and gets no "/Veldane/kiv" suffix; that is added only to
    // the platform's location.
    QString folder = environmentText("KIV_USER_DATA_DIR");
    if (folder.isEmpty()) {
        const QString local = localAppDataFolder();
        if (local.isEmpty())
            return QString();
        folder = local + QStringLiteral("/Veldane/kiv");
    }
    return absoluteCleanPath(QDir::cleanPath(folder));
}

QString defaultDatabaseFolderFor(const QString &applicationFolder)
{
    QStringList candidates;
    const QString userFolder = userDataFolder();
    if (!isPortableInstallIn(applicationFolder) && !userFolder.isEmpty())
        candidates.append(QDir(userFolder).filePath(DefaultDatabaseFolderName));
    candidates.append(QDir(applicationFolder).filePath(DefaultDatabaseFolderName));
    const QString currentDatabase = absoluteCleanPath(DefaultDatabaseFolderName);
    candidates.append(currentDatabase);
    for (const QString &candidate : qAsConst(candidates)) {
        if (QFileInfo(candidate).isDir())
            return absoluteCleanPath(candidate);
    }
    return currentDatabase;
}

QString defaultDatabaseFolder()
{
    return defaultDatabaseFolderFor(applicationFolder());
}

bool isReadOnlyInstall()
{
    // Any non-empty value counts, even "0".
    return !qEnvironmentVariableIsEmpty("KIV_READONLY_INSTALL")
        || !qEnvironmentVariableIsEmpty("APPIMAGE");
}

QString userDatabaseFolder()
{
    const QString userFolder = userDataFolder();
    if (userFolder.isEmpty())
        return QString();
    return absoluteCleanPath(QDir(userFolder).filePath(DefaultDatabaseFolderName));
}

QString pathKey(const QString &path)
{
    const QString absolute = absoluteCleanPath(path);
    const QFileInfo info(absolute);
    // canonicalFilePath is empty for a path that does not exist. Then the links of the parent
    // folder are resolved and the last name is put back, so a database folder not yet created gets
    // the key it will have once it exists as a plain folder. If the parent is missing too, the
    // absolute path is used unresolved.
    QString key = info.canonicalFilePath();
    if (key.isEmpty()) {
        const QString parent = QFileInfo(info.path()).canonicalFilePath();
        key = parent.isEmpty() ? absolute : QDir(parent).filePath(info.fileName());
    }
    return QDir::cleanPath(QDir::fromNativeSeparators(key)).toLower();
}

QString cacheFolder()
{
    // systemd lists the folders of CacheDirectory= separated by colons; a Windows path holds
    // one after its drive letter, and its lists use semicolons.
    const QString service = environmentText("CACHE_DIRECTORY").section(QDir::listSeparator(), 0, 0);
    // With CACHE_DIRECTORY=/a:/b on a Unix system this is /a, and nothing is appended to it.
    if (!service.isEmpty())
        return absoluteCleanPath(service);
    const QString user = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return user.isEmpty() ? QString() : absoluteCleanPath(user + QStringLiteral("/Veldane/kiv"));
}
