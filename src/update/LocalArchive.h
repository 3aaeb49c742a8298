#pragma once

// An archive file given with --archive, in place of the release lookup and the download.

#include "FileDigest.h"
#include "core/Cancel.h"
#include "platform/FileAccess.h"
#include "source/PublishedRelease.h"

#include <QString>

// Takes the place of the release lookup for the archive file given with --archive: the file's
// absolute path becomes the source and the archive address, its size the published size, and its
// MD5 the published one, after it has been checked against <file>.md5 when that file exists.
// A missing or unreadable file is an invalid argument (4).
ReleaseLookup resolveLocalArchive(const QString &archiveFile, const CancelCheck &cancelCheck);

// Copies the local archive of the release into target, the new file in the staging folder, so
// that what is verified and unpacked is a private copy that nobody changes in between, and hashes
// it on the way. Stops one byte past the largest archive and refuses a copy whose size differs
// from the one looked up.
ObtainedArchive copyLocalArchive(const PublishedRelease &release, FileHandle &target,
                                 const CancelCheck &cancelCheck);
