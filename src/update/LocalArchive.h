#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "UpdateResult.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"
#include "platform/FileAccess.h"

#include <QString>

// Takes the place of the release lookup for an archive file given with --archive: the file's
// absolute path becomes the source and the archive address, its size the published size, and its
// MD5 the published one, after it has been checked against <file>.md5 when that file exists.
// A missing or unreadable file is an invalid argument (4).
ExitCode resolveLocalArchive(const UpdateOptions &options, UpdateResult &result,
                             const CancelCheck &cancelCheck);

// Copies the local archive into target, the new file in the staging folder, so that what is
// verified and unpacked is a private copy that nobody changes in between, and hashes it on the way
// (*md5). Stops one byte past the largest archive and refuses a copy whose size differs from the
// one looked up.
ExitCode copyLocalArchive(UpdateResult &result, FileHandle &target, const CancelCheck &cancelCheck,
                          QString *md5);
