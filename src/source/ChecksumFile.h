#pragma once

#include "cli/Cancel.h"
#include "cli/ExitCode.h"
#include "cli/UpdateOptions.h"
#include "cli/UpdateResult.h"

#include <QByteArray>
#include <QString>

// The MD5 sum at the start of the text, in lower case; empty when there is none.
QString parseMd5Text(const QByteArray &text);

ExitCode fetchChecksum(const UpdateOptions &options, UpdateResult &result, const QString &address,
                       bool required, const CancelCheck &cancelCheck);
