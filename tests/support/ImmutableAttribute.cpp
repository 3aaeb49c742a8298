/*
 * Sets a path's immutable flag by running the chattr program and clears it the same way. The
 * constructor looks chattr up and tries +i; an empty failure text from runChattr() is what marks
 * the flag as set. The destructor runs -i only in that case, and can do no more than warn when it
 * fails.
 */
#include "ImmutableAttribute.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtGlobal>

namespace {

constexpr int ChattrTimeoutMs = 30000;

// Runs chattr with one flag change on the path; returns an empty text on success, otherwise
// what went wrong as chattr (or the attempt to start it) put it.
QString runChattr(const QString &chattr, const QString &change, const QString &path)
{
    QProcess process;
    // Merged so that readAll() below also returns what chattr writes to standard error.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // "--" ends the options, so a path that begins with a dash is still taken as a file name.
    process.start(chattr, QStringList { change, QStringLiteral("--"), path });
    if (!process.waitForFinished(ChattrTimeoutMs)) {
        // Read before kill(), which would replace the reason with that of the killed process.
        const QString reason = process.errorString();
        process.kill();
        process.waitForFinished(ChattrTimeoutMs);
        return QStringLiteral("chattr %1 did not run: %2").arg(change, reason);
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return QString();
    return QStringLiteral("chattr %1 was refused: %2")
        .arg(change, QString::fromLocal8Bit(process.readAll()).trimmed());
}

} // namespace

ImmutableAttribute::ImmutableAttribute(const QString &path)
    : m_path(path)
    , m_chattr(QStandardPaths::findExecutable(QStringLiteral("chattr")))
{
    if (m_chattr.isEmpty()) {
        m_failure = QStringLiteral("chattr is not installed (package e2fsprogs)");
        return;
    }
    m_failure = runChattr(m_chattr, QStringLiteral("+i"), m_path);
    if (!m_failure.isEmpty())
        m_failure += QStringLiteral(" (it needs CAP_LINUX_IMMUTABLE and a file system that "
                                    "keeps the attribute, such as ext4)");
    m_set = m_failure.isEmpty();
}

ImmutableAttribute::~ImmutableAttribute()
{
    if (!m_set)
        return;
    const QString failure = runChattr(m_chattr, QStringLiteral("-i"), m_path);
    if (!failure.isEmpty())
        qWarning("%s; %s stays immutable", qPrintable(failure), qPrintable(m_path));
}
