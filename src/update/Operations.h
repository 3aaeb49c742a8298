#pragma once

#include "cli/Cancel.h"
#include "cli/ExitCode.h"
#include "cli/UpdateOptions.h"
#include "cli/UpdateResult.h"

ExitCode prepareRun(const UpdateOptions &options, UpdateResult &result);
bool isUpdateAvailable(const UpdateResult &result);
ExitCode runCheck(const UpdateOptions &options, UpdateResult &result,
                  const CancelCheck &cancelCheck);
ExitCode runUpdate(const UpdateOptions &options, UpdateResult &result, bool force,
                   const CancelCheck &cancelCheck);
