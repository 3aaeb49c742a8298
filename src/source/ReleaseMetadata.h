#pragma once

#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"
#include "core/UpdateResult.h"

#include <QString>

// The root address of the public GitHub REST API.
inline const QString GitHubApiRoot = QStringLiteral("https://api.github.com");

ExitCode resolveRelease(const UpdateOptions &options, UpdateResult &result,
                        const CancelCheck &cancelCheck);
