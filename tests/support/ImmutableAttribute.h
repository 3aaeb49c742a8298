#pragma once

#include <QString>

// Makes a file or folder immutable (chattr +i) for the lifetime of the object, so that even root
// can neither open the file for writing nor create, remove or rename entries in the folder.
// The destructor clears the attribute again, also when the test fails half-way; declare the
// guard after the temporary folder that holds the path, so that it is destroyed first and the
// folder can be removed.
//
//     ImmutableAttribute guard(path);
//     if (!guard.isSet())
//         QSKIP(qPrintable(guard.failure()));
class ImmutableAttribute
{
public:
    explicit ImmutableAttribute(const QString &path);
    ~ImmutableAttribute();
    ImmutableAttribute(const ImmutableAttribute &) = delete;
    ImmutableAttribute &operator=(const ImmutableAttribute &) = delete;

    bool isSet() const { return m_set; }
    // Why the attribute could not be set (no chattr, no CAP_LINUX_IMMUTABLE, a file system
    // without the attribute, ...); empty when it is set.
    QString failure() const { return m_failure; }

private:
    QString m_path;
    QString m_chattr;
    QString m_failure;
    bool m_set = false;
};
