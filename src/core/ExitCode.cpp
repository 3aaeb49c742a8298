#include "ExitCode.h"

QString statusName(ExitCode code)
{
    static const char *const names[] = {
        "ok",
        "update-available",
        "network-error",
        "database-error",
        "invalid-argument",
        "verification-failed",
        "cancelled",
        "busy",
    };
    // Taken as unsigned, so negative codes are out of range too.
    const unsigned index = unsigned(int(code));
    if (index >= sizeof(names) / sizeof(names[0]))
        return QStringLiteral("unknown");
    return QString::fromLatin1(names[index]);
}
