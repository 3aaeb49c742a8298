// Who may change a file on POSIX systems: the owners and permission bits of the file and of
// every folder on the way to it, links followed one by one as the system would.

#include "ChangeRights.h"
#include "UserSwitch.h"

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As the system's own lookup gives up.
constexpr int MaxLinks = 40;

ChangeRights untrusted(const QString &path, const QString &reason)
{
    ChangeRights rights;
    rights.path = path;
    rights.reason = reason;
    return rights;
}

ChangeRights unreadable(const QString &path, int error)
{
    return untrusted(
        path,
        QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(error))));
}

bool isTrustedOwner(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

QString ownerReason(uid_t owner)
{
    // userDisplayName says "user <number>" for an account the system does not know.
    const QString name = userDisplayName(owner);
    if (name.startsWith(QLatin1String("user ")))
        return QStringLiteral("owned by ") + name;
    return QStringLiteral("owned by user ") + name;
}

// Why others may write what these bits guard, or nothing when they may not.
QString writersReason(mode_t mode)
{
    if (mode & S_IWOTH)
        return QStringLiteral("writable by others");
    if (mode & S_IWGRP)
        return QStringLiteral("writable by its group");
    return QString();
}

QString joined(const QString &folder, const QString &name)
{
    if (folder == QLatin1String("/"))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

// One step of the walk: what the entry at path is.
struct Entry
{
    struct stat info = {};
    int error = 0;
};

Entry lookAt(const QString &path)
{
    Entry entry;
    if (::lstat(QFile::encodeName(path).constData(), &entry.info) != 0)
        entry.error = errno;
    return entry;
}

QString linkTarget(const QString &path, int *error)
{
    QByteArray target(PATH_MAX, '\0');
    const ssize_t length
        = ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    *error = length < 0 ? errno : (length >= target.size() ? ENAMETOOLONG : 0);
    return *error ? QString() : QFile::decodeName(target.left(int(length)));
}

QStringList componentsOf(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

} // namespace

ChangeRights changeRightsOf(const QString &filePath)
{
    // Each name is looked up in the folder reached so far, as the system does, so that every
    // folder and link the path goes through is judged: the folder holding an entry decides who
    // may replace it, the entry's owner who may change it.
    QString named = filePath;
    if (!named.startsWith(QLatin1Char('/'))) {
        char *current = ::getcwd(nullptr, 0);
        if (!current)
            return unreadable(filePath, errno);
        named = QFile::decodeName(current) + QLatin1Char('/') + named;
        ::free(current);
    }
    QString folder = QStringLiteral("/");
    Entry reached = lookAt(folder);
    if (reached.error)
        return unreadable(folder, reached.error);
    if (!isTrustedOwner(reached.info.st_uid))
        return untrusted(folder, ownerReason(reached.info.st_uid));
    QStringList left = componentsOf(named);
    int linksFollowed = 0;
    QString path = folder;
    while (!left.isEmpty()) {
        const QString name = left.takeFirst();
        if (name == QLatin1String("."))
            continue;
        if (name == QLatin1String("..")) {
            // The folder reached has no links in it: its parent is its path's.
            path = path.left(qMax(1, path.lastIndexOf(QLatin1Char('/'))));
            reached = lookAt(path);
            if (reached.error)
                return unreadable(path, reached.error);
            continue;
        }
        const mode_t folderMode = reached.info.st_mode;
        const QString entryPath = joined(path, name);
        const Entry entry = lookAt(entryPath);
        if (entry.error)
            return unreadable(entryPath, entry.error);
        // The sticky bit keeps others from renaming or removing entries that are not theirs.
        const bool ownEntry = isTrustedOwner(entry.info.st_uid);
        const QString folderWriters = writersReason(folderMode);
        if (!folderWriters.isEmpty() && !((folderMode & S_ISVTX) && ownEntry))
            return untrusted(path, folderWriters);
        if (!ownEntry)
            return untrusted(entryPath, ownerReason(entry.info.st_uid));
        if (S_ISLNK(entry.info.st_mode)) {
            if (++linksFollowed > MaxLinks)
                return unreadable(entryPath, ELOOP);
            int error = 0;
            const QString target = linkTarget(entryPath, &error);
            if (error)
                return unreadable(entryPath, error);
            left = componentsOf(target) + left;
            if (target.startsWith(QLatin1Char('/'))) {
                path = QStringLiteral("/");
                reached = lookAt(path);
            }
            continue;
        }
        path = entryPath;
        reached = entry;
    }
    const QString fileWriters = writersReason(reached.info.st_mode);
    if (!fileWriters.isEmpty())
        return untrusted(path, fileWriters);
    ChangeRights rights;
    rights.onlyTrusted = true;
    return rights;
}
