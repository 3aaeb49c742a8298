// Accounts on Windows, where owners read as 0: never one to switch to.

#include "UserSwitch.h"

// Windows keeps access lists, not owner numbers: every owner reads as 0 (see FileStatus), so a
// run never finds a folder of another user to switch to.

unsigned primaryGroupOf(unsigned, unsigned fallback)
{
    return fallback;
}

QString userDisplayName(unsigned user)
{
    return QStringLiteral("user %1").arg(user);
}

UserSwitchStep switchToUser(unsigned, unsigned)
{
    return UserSwitchStep::Verify;
}

bool isWritableBeyond(unsigned, unsigned, unsigned, unsigned, unsigned)
{
    return false;
}
