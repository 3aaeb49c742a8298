// Switching account on POSIX systems: supplementary groups, then group and user ids, each
// checked, and the way back to root checked to be closed.

#include "UserSwitch.h"

#include <QVector>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The account's entry, read into buffer; null when the system knows none.
struct passwd *accountOf(unsigned user, struct passwd *entry, QByteArray &buffer)
{
    buffer.resize(16384);
    struct passwd *found = nullptr;
    if (::getpwuid_r(uid_t(user), entry, buffer.data(), size_t(buffer.size()), &found) != 0)
        return nullptr;
    return found;
}

// The account's supplementary groups with group among them, as the system's login would set
// them; only group when the system knows no such account.
QVector<gid_t> groupsOf(unsigned user, unsigned group)
{
    struct passwd entry
    {
    };
    QByteArray buffer;
    QVector<gid_t> groups { gid_t(group) };
    if (!accountOf(user, &entry, buffer) || !entry.pw_name)
        return groups;
    int count = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
        groups.resize(count);
        int found = count;
        if (::getgrouplist(entry.pw_name, gid_t(group), groups.data(), &found) >= 0) {
            groups.resize(found);
            return groups;
        }
        count = qMax(found, count * 2);
    }
    return { gid_t(group) };
}

} // namespace

unsigned primaryGroupOf(unsigned user, unsigned fallback)
{
    struct passwd entry
    {
    };
    QByteArray buffer;
    return accountOf(user, &entry, buffer) ? unsigned(entry.pw_gid) : fallback;
}

QString userDisplayName(unsigned user)
{
    struct passwd entry
    {
    };
    QByteArray buffer;
    if (accountOf(user, &entry, buffer) && entry.pw_name && *entry.pw_name)
        return QString::fromLocal8Bit(entry.pw_name);
    return QStringLiteral("user %1").arg(user);
}

UserSwitchStep switchToUser(unsigned user, unsigned group)
{
    // Groups first: once the user is no longer root, neither can be changed.
    const QVector<gid_t> groups = groupsOf(user, group);
    if (::setgroups(size_t(groups.size()), groups.constData()) != 0)
        return UserSwitchStep::Groups;
    // setresgid, setresuid and their getters are not POSIX: Linux and the BSDs have them. Another
    // Unix sets all three ids with setgid and setuid, as they do for root, and checks the real
    // and effective ones.
    if (::setresgid(gid_t(group), gid_t(group), gid_t(group)) != 0)
        return UserSwitchStep::Group;
    if (::setresuid(uid_t(user), uid_t(user), uid_t(user)) != 0)
        return UserSwitchStep::User;
    uid_t real = 0, effective = 0, saved = 0;
    gid_t realGroup = 0, effectiveGroup = 0, savedGroup = 0;
    if (::getresuid(&real, &effective, &saved) != 0
        || ::getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0 || real != user
        || effective != user || saved != user || realGroup != group || effectiveGroup != group
        || savedGroup != group)
        return UserSwitchStep::Verify;
    // A process that could become root again has not given anything up.
    if (user != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0))
        return UserSwitchStep::Verify;
    return UserSwitchStep::None;
}

bool isWritableBeyond(unsigned owner, unsigned group, unsigned mode, unsigned user,
                      unsigned userGroup)
{
    if (owner != user && owner != 0)
        return true;
    if (mode & S_IWOTH)
        return true;
    return (mode & S_IWGRP) && group != userGroup;
}
