#pragma once

#include "FetchSettings.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateResult.h"

#include <QByteArray>
#include <QString>

ExitCode fetchChecksum(const FetchSettings &settings, UpdateResult &result, const QString &address,
                       bool required, const CancelCheck &cancelCheck);
