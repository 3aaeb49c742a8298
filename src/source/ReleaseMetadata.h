#pragma once

#include "cli/Cancel.h"
#include "cli/ExitCode.h"
#include "cli/UpdateOptions.h"
#include "cli/UpdateResult.h"

#include <QString>

// The root address of the public GitHub REST API.
inline const QString GitHubApiRoot = QStringLiteral("https://api.github.com");

ExitCode resolveRelease(const UpdateOptions &options, UpdateResult &result,
                        const CancelCheck &cancelCheck);
