#pragma once

// What the system said when it refused a change on the disk, as a value the front end words.

#include "core/Outcome.h"

#include <QObject>

// Known to Qt's meta-object system, so that tests print and read them by name.
namespace SystemErrorNames {
Q_NAMESPACE

// The reasons a message names in words of its own; the others in the system's words (Other,
// whose detail is that text).
enum class SystemError {
    None,
    NotPermitted, // an immutable file or folder, for one
    AccessDenied,
    Busy, // what a rename says of a mount point
    ReadOnlyFileSystem,
    NoSpace,
    Other, // the system's text
};
Q_ENUM_NS(SystemError)

} // namespace SystemErrorNames
using SystemError = SystemErrorNames::SystemError;

inline Outcome systemOutcome(SystemError error, const QStringList &details = {})
{
    if (error == SystemError::None)
        return Outcome();
    return { OutcomeDomain::System, int(error), details };
}

// Why the last call of this thread into the system failed, read at once after it. None on
// Windows, whose sharing violations are the usual reason there and whose messages give their own
// advice for them.
Outcome lastSystemError();
