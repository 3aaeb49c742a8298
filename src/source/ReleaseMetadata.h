#pragma once

#include "cli/Cancel.h"
#include "cli/ExitCode.h"
#include "cli/UpdateOptions.h"
#include "cli/UpdateResult.h"

ExitCode resolveRelease(const UpdateOptions &options, UpdateResult &result,
                        const CancelCheck &cancelCheck);
