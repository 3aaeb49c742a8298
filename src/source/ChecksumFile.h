#pragma once

#include "FetchSettings.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/Outcome.h"

#include <QString>

struct ChecksumLookup
{
    ExitCode code = ExitCode::Ok;
    Outcome outcome; // why it ended early; none when code is Ok
    QString md5; // lower case; empty when the file holds none or is not published
};

// Reads the MD5 companion file at the address. A file that is not published (401, 403, 404) is
// no failure; a required one that holds no sum is (5).
ChecksumLookup fetchChecksum(const FetchSettings &settings, const QString &address, bool required,
                             const CancelCheck &cancelCheck);
