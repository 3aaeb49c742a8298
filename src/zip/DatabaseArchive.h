#pragma once

#include "core/Cancel.h"
#include "core/ExitCode.h"

#include <QString>

// Unpacks the archive's db folder into stagingPath/db and counts the signature files written.
// Returns Ok, VerificationFailed or Cancelled; on failure no db folder created by this call
// remains.
ExitCode extractDatabaseArchive(const QString &archivePath, const QString &stagingPath,
                                quint32 *signatureCount, QString *message,
                                const CancelCheck &cancelCheck);
