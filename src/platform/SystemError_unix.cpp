// The reason of the last failed call, from errno.

#include "SystemError.h"

#include <cerrno>
#include <cstring>

Outcome lastSystemError()
{
    const int error = errno;
    switch (error) {
    case 0:
        return Outcome();
    case EPERM:
        return systemOutcome(SystemError::NotPermitted);
    case EACCES:
        return systemOutcome(SystemError::AccessDenied);
    case EBUSY:
        return systemOutcome(SystemError::Busy);
    case EROFS:
        return systemOutcome(SystemError::ReadOnlyFileSystem);
    case ENOSPC:
    case EDQUOT:
        return systemOutcome(SystemError::NoSpace);
    default:
        break;
    }
    // The program sets no locale, so the text is the C library's English one; in lower case at
    // its start, as it continues a sentence.
    QString text = QString::fromLocal8Bit(std::strerror(error));
    if (text.size() > 1 && text.at(1).isLower())
        text[0] = text.at(0).toLower();
    return systemOutcome(SystemError::Other, { text });
}
