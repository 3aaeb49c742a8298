#pragma once

#include <QByteArray>
#include <QString>

// A small tmpfs mounted over a test folder for as long as the object lives (needs root or a
// mount namespace), so that a test can run out of space or inodes on purpose. When the mount
// fails, isMounted() is false and failure() says why, for the test to skip.
class TmpfsMount
{
public:
    TmpfsMount(const QString &folder, const QByteArray &options);
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;
    ~TmpfsMount();

    bool isMounted() const { return m_error == 0; }
    QString failure() const;

private:
    QByteArray m_folder;
    int m_error = 0;
};
