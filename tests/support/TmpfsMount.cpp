/*
 * Mounts a tmpfs in the constructor and unmounts it in the destructor, with a saved errno of 0
 * standing for a successful mount.
 */
#include "TmpfsMount.h"

#include <QFile>
#include <QtGlobal>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>

TmpfsMount::TmpfsMount(const QString &folder, const QByteArray &options)
    : m_folder(QFile::encodeName(folder))
{
    if (::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                options.constData())
        != 0)
        m_error = errno;
}

TmpfsMount::~TmpfsMount()
{
    // A failed mount leaves nothing to undo. Unmounting anyway could hit a file system that was
    // mounted there before.
    if (m_error != 0 || ::umount2(m_folder.constData(), 0) == 0)
        return;
    // Something still holds the mount; detach it so the temporary folder can go.
    qWarning("Lazily unmounting %s", m_folder.constData());
    ::umount2(m_folder.constData(), MNT_DETACH);
}

QString TmpfsMount::failure() const
{
    return QString::fromLocal8Bit(std::strerror(m_error));
}
