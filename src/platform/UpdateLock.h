#pragma once

#include <QString>

// An exclusive lock on a lock file that is created when missing and removed on release. The
// lock itself ends with the process; a file left by a killed process is taken over by the next
// run and removed at its release.
class UpdateLock
{
public:
    enum class Outcome {
        Acquired,
        HeldElsewhere, // another open file description holds the lock
        AccessDenied, // the file could not be opened for lack of permission
        Failed, // anything else
    };

    UpdateLock() = default;
    ~UpdateLock();
    UpdateLock(const UpdateLock &) = delete;
    UpdateLock &operator=(const UpdateLock &) = delete;

    // Never waits: a lock held elsewhere is reported at once.
    Outcome acquire(const QString &lockFilePath);
    bool isHeld() const { return m_fd >= 0; }
    // Removes the file while still holding the lock, so no other run can lock a file that is
    // about to vanish, then lets go.
    void release();

private:
    int m_fd = -1;
    QString m_path;
};
