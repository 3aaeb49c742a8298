#pragma once

// The administrator's commands around an installation: the test a staged database must pass
// before the swap, and the notice after a new database is in place.

#include "StepEnd.h"
#include "UpdateResult.h"
#include "core/Cancel.h"
#include "core/UpdateOptions.h"

#include <QString>

// Runs the test command, when one is set, with the staged database folder in
// KIV_STAGED_DATABASE and the installed one in KIV_DATABASE. Ok on exit status 0; anything else
// (another status, a signal, a shell that does not start, a run past the test time-out) ends the
// run with VerificationFailed and TestFailed, naming how it ended and its last lines of output;
// a cancellation ends it as Cancelled. With --verbose each line of its output goes to the
// request log as it comes.
StepEnd testStagedDatabase(const UpdateOptions &options, const QString &stagedDatabase,
                           const QString &installedDatabase, const CancelCheck &cancelCheck);

// Runs the command after an installation, when one is set, with the database folder in
// KIV_DATABASE and the archive's MD5 and identity in KIV_ARCHIVE_MD5 and KIV_ARCHIVE_IDENTITY.
// Returns no outcome when it succeeds or none is set, else NoticeFailed: the installation
// stands either way.
Outcome noticeInstallation(const UpdateOptions &options, const InstalledDatabase &installed,
                           const CancelCheck &cancelCheck);
