#pragma once

#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"
#include "core/UpdateResult.h"
#include "source/FetchSettings.h"

// Downloads, verifies, unpacks and swaps in the published database for a prepared run whose
// release is resolved. Removes its staging folder (unless the swap keeps it) and releases the
// update lock on every way out.
ExitCode installUpdate(const UpdateOptions &options, const FetchSettings &fetchSettings,
                       UpdateResult &result, bool force, const CancelCheck &cancelCheck);
