#pragma once

#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"
#include "core/UpdateResult.h"

#include <QByteArray>
#include <QString>

ExitCode fetchChecksum(const UpdateOptions &options, UpdateResult &result, const QString &address,
                       bool required, const CancelCheck &cancelCheck);
