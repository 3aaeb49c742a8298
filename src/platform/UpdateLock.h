#pragma once

// The lock that keeps two runs from updating one database at once.

#include <QString>

// An exclusive lock on a lock file that is created when missing and removed on release. The
// lock itself ends with the process; a file left by a killed process is taken over by the next
// run and removed at its release, also when that process belonged to another user: a file that
// may not be opened for writing is locked through a read-only descriptor.
class UpdateLock
{
public:
    enum class Acquisition {
        Acquired,
        HeldElsewhere, // another process holds the lock
        NotOpenable, // the file exists but may not be opened at all
        CannotCreate, // the file is missing and may not be created
        IsLink, // a symbolic link stands at the path
        Failed, // anything else (no such folder, not a regular file, ...)
    };

    UpdateLock() = default;
    ~UpdateLock();
    UpdateLock(const UpdateLock &) = delete;
    UpdateLock &operator=(const UpdateLock &) = delete;

    // Never waits: a lock held elsewhere is reported at once.
    Acquisition acquire(const QString &lockFilePath);
    bool isHeld() const { return m_native != -1; }
    // Removes the file while still holding the lock, so no other run can lock a file that is
    // about to vanish, then lets go.
    void release();

private:
    // The system's own handle on the locked file, -1 when none: a file descriptor on POSIX
    // systems, a HANDLE on Windows.
    qintptr m_native = -1;
    QString m_path;
};
