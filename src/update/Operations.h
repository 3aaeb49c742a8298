#pragma once

// The three runs of the program, the check, the update and the rollback, as their steps in order.
// Each step takes what it needs and returns what it found; the run's report is assembled from those
// values here alone, once, when the run ends.

#include "StepEnd.h"
#include "UpdateResult.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"
#include "source/FetchSettings.h"

// The network side of the options, built once per run.
FetchSettings fetchSettingsFor(const UpdateOptions &options);

// The run's target as the options name it, claimed for the run (a run as root becomes its owner,
// a folder that must never be replaced is refused), and what is installed there. An update run
// first clears what interrupted runs left next to it, so that a database they left missing is
// back before the run depends on the network.
struct PreparedRun
{
    StepEnd end;
    QString source; // the release source to ask
    InstalledDatabase installed;
};
PreparedRun prepareRun(const UpdateOptions &options, bool clearLeftovers);

ExitCode runCheck(const UpdateOptions &options, UpdateResult &result,
                  const CancelCheck &cancelCheck);
ExitCode runUpdate(const UpdateOptions &options, UpdateResult &result, bool force,
                   const CancelCheck &cancelCheck);
// Puts the previously installed database back, from the archive kept for it in the cache, and
// holds back the archive it takes out. DatabaseError when there is none to go back to.
ExitCode runRollback(const UpdateOptions &options, UpdateResult &result,
                     const CancelCheck &cancelCheck);
