/*
 * Chooses the account that a privileged run continues as, from the owners of the database folder
 * and of the nearest existing folder above it. User id 0 stands both for root and for an owner
 * that is not known, so the other folder's owner then decides. The checks come before the switch,
 * and a run that is not privileged skips all of it.
 */
#include "DatabaseOwner.h"

#include "UpdateNote.h"
#include "platform/FileAccess.h"
#include "platform/FileModes.h"
#include "platform/UserSwitch.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The folder that holds the database folder, or, where that is still to be made, the nearest
// folder above it that exists: whoever owns it decides what the run will make there.
QString holdingFolder(const QString &database)
{
    QString folder = QFileInfo(database).absolutePath();
    // For /srv/a/db with /srv/a missing this climbs to /srv; the test for the root makes sure the
    // loop ends.
    while (!QFileInfo::exists(folder) && !QDir(folder).isRoot())
        folder = QFileInfo(folder).absolutePath();
    return folder;
}

} // namespace

StepEnd actAsDatabaseOwner(const QString &database)
{
    if (!isPrivilegedUser())
        return {};
    const QString holder = holdingFolder(database);
    const FileOwnership folder = readOwnership(database);
    const FileOwnership parent = readOwnership(holder);
    const unsigned folderOwner = folder.known ? folder.owner : 0;
    const unsigned parentOwner = parent.known ? parent.owner : 0;
    if (folderOwner != 0 && parentOwner != 0 && folderOwner != parentOwner)
        return stepFailed(ExitCode::DatabaseError,
                          updateOutcome(UpdateNote::OwnersDiffer,
                                        { database, userDisplayName(folderOwner), holder,
                                          userDisplayName(parentOwner) }));
    // Owners 1000 and 0 give 1000, in either order; two different owners other than 0 were refused
    // above.
    const unsigned user = folderOwner != 0 ? folderOwner : parentOwner;
    if (user == 0)
        return {};
    // The group is taken from the same folder that supplied the user.
    const unsigned group = primaryGroupOf(user, folderOwner == user ? folder.group : parent.group);
    if (parent.known && isWritableBeyond(parent.owner, parent.group, parent.mode, user, group))
        return stepFailed(ExitCode::DatabaseError,
                          updateOutcome(UpdateNote::ParentChangeableByOthers, { holder }));
    if (switchToUser(user, group) != UserSwitchStep::None)
        return stepFailed(
            ExitCode::DatabaseError,
            updateOutcome(UpdateNote::CannotActAsOwner, { userDisplayName(user), database }));
    return {};
}
