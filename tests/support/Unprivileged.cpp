/*
 * Helps tests that run as root to start a command as an unprivileged user and to prepare folders
 * for it. commandPrefix() supplies the words to put before the command, while openUp() and
 * handOver() adjust permissions and ownership in the test's folder tree.
 */
#include "Unprivileged.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <unistd.h>

namespace Unprivileged {

QStringList commandPrefix()
{
    if (::geteuid() != 0)
        return {};
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    // Without --clear-groups the command would keep root's supplementary groups. The closing "--"
    // keeps the command's own options from being read as setpriv's.
    if (!setpriv.isEmpty())
        return { setpriv, QStringLiteral("--reuid=%1").arg(UserId),
                 QStringLiteral("--regid=%1").arg(GroupId), QStringLiteral("--clear-groups"),
                 QStringLiteral("--") };
    const QString runuser = QStandardPaths::findExecutable(QStringLiteral("runuser"));
    if (!runuser.isEmpty())
        return { runuser, QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--") };
    return {};
}

// Meaningful only after commandPrefix() returned an empty list, since it does not repeat the
// search for the tools.
QString reason()
{
    if (::geteuid() != 0)
        return QStringLiteral("the tests do not run as root");
    return QStringLiteral("neither setpriv nor runuser is installed");
}

bool openUp(const QString &start, const QString &path, bool writable)
{
    const QString base = QDir::cleanPath(start);
    QString folder = QDir::cleanPath(path);
    const QFile::Permissions searchable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
        | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    const QFile::Permissions open = searchable | QFile::WriteGroup | QFile::WriteOther;
    if (!QFile::setPermissions(folder, writable ? open : searchable))
        return false;
    // Climbs from path up to and including start. With start /t/a and path /t/a/b/c, c has its
    // full mode set above, then b and a only gain the search bit and keep their other bits.
    while (folder != base && folder.startsWith(base)) {
        folder = QFileInfo(folder).path();
        if (!QFile::setPermissions(folder, QFile::permissions(folder) | QFile::ExeOther))
            return false;
    }
    return true;
}

bool handOver(const QString &folder)
{
    QStringList paths { folder };
    // Hidden and System bring in dot files and dangling links, which the listing would otherwise
    // skip.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    for (const QString &path : paths) {
        if (::lchown(QFile::encodeName(path).constData(), UserId, GroupId) != 0)
            return false;
    }
    return true;
}

} // namespace Unprivileged
