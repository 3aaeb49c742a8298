#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "InstallDecision.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"
#include "UpdateResult.h"
#include "source/FetchSettings.h"

// The network side of the options, built once per run.
FetchSettings fetchSettingsFor(const UpdateOptions &options);

ExitCode prepareRun(const UpdateOptions &options, UpdateResult &result);
ExitCode runCheck(const UpdateOptions &options, UpdateResult &result,
                  const CancelCheck &cancelCheck);
ExitCode runUpdate(const UpdateOptions &options, UpdateResult &result, bool force,
                   const CancelCheck &cancelCheck);
