#pragma once

// Which folder a run installs into: the one named with -D, the install's own, or the per-user
// folder where the install's own is marked read-only or its parent cannot be written.

#include "StepEnd.h"
#include "UpdateResult.h"
#include "core/UpdateOptions.h"

// The target the options name, with nothing read from the disk yet.
InstalledDatabase namedTarget(const UpdateOptions &options);

// The target an installation goes to, and whether it may still move to the per-user folder when
// the staging folder cannot be made next to it.
struct TargetChoice
{
    StepEnd end;
    InstalledDatabase target;
    bool fallbackAllowed = false;
};

// Moves a run on an unnamed database over to the per-user folder when the install is marked
// read-only.
TargetChoice chooseInstallTarget(const UpdateOptions &options, const InstalledDatabase &target);

// The target moved to the per-user folder, checked as a target; nothing when there is none.
struct UserFolderMove
{
    bool moved = false;
    StepEnd end;
    InstalledDatabase target;
};
UserFolderMove moveToUserFolder(const InstalledDatabase &target);
