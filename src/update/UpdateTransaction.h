#pragma once

#include "cli/Cancel.h"
#include "cli/ExitCode.h"
#include "cli/UpdateOptions.h"
#include "cli/UpdateResult.h"

// Downloads, verifies, unpacks and swaps in the published database for a prepared run whose
// release is resolved. Removes its staging folder (unless the swap keeps it) and releases the
// update lock on every way out.
ExitCode installUpdate(const UpdateOptions &options, UpdateResult &result, bool force,
                       const CancelCheck &cancelCheck);
