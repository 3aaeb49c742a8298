#pragma once

#include "FetchSettings.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateResult.h"

#include <QString>

// The root address of the public GitHub REST API.
inline const QString GitHubApiRoot = QStringLiteral("https://api.github.com");

ExitCode resolveRelease(const FetchSettings &settings, UpdateResult &result,
                        const CancelCheck &cancelCheck);
