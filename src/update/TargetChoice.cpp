/*
 * Settles the install folder before staging begins. A default target marked read-only moves to the
 * per-user folder here. Otherwise fallbackAllowed travels on with the choice, so that
 * createStaging can still make that move through moveToUserFolder.
 */
#include "TargetChoice.h"

#include "TargetChecks.h"
#include "UpdateNote.h"
#include "config/InstallLayout.h"

#include <QDir>
#include <QFileInfo>

InstalledDatabase namedTarget(const UpdateOptions &options)
{
    InstalledDatabase target;
    target.defaultFolder = options.databasePath.isEmpty();
    // A relative path is resolved against the current folder, so later steps get an absolute one.
    target.folder = target.defaultFolder
        ? defaultDatabaseFolder()
        : QDir::cleanPath(QFileInfo(options.databasePath).absoluteFilePath());
    return target;
}

UserFolderMove moveToUserFolder(const InstalledDatabase &target)
{
    const QString folder = userDatabaseFolder();
    if (folder.isEmpty())
        return {};
    UserFolderMove move { true, {}, target };
    move.target.folder = folder;
    move.target.userFolder = true;
    // moved stays true even when this check refuses the folder, so callers must test end as well.
    move.end = checkTargetFolder(folder);
    return move;
}

TargetChoice chooseInstallTarget(const UpdateOptions &options, const InstalledDatabase &target)
{
    TargetChoice choice { {}, target, false };
    choice.fallbackAllowed = target.defaultFolder && options.useUserFolder && !isPortableInstall();
    if (!choice.fallbackAllowed)
        return choice;
    const QString userFolder = userDataFolder();
    // A target already under the user's data folder stays put, even if marked read-only.
    if (!userFolder.isEmpty() && isSameOrInside(pathKey(target.folder), pathKey(userFolder)))
        return choice;
    if (!isReadOnlyInstall())
        return choice;
    const UserFolderMove move = moveToUserFolder(target);
    if (!move.moved)
        choice.end = stepFailed(ExitCode::DatabaseError,
                                updateOutcome(UpdateNote::ReadOnlyWithoutUserFolder));
    else {
        choice.target = move.target;
        choice.end = move.end;
    }
    return choice;
}
