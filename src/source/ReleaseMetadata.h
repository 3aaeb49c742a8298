#pragma once

#include "FetchSettings.h"
#include "PublishedRelease.h"
#include "core/Cancel.h"

#include <QString>

// The root address of the public GitHub REST API.
inline const QString GitHubApiRoot = QStringLiteral("https://api.github.com");

// Finds the published archive for a source address: a release through the REST API (falling
// back to the web site's download address where the API does not answer), or a direct archive
// address; with its MD5 where one is published.
ReleaseLookup resolveRelease(const FetchSettings &settings, const QString &source,
                             const CancelCheck &cancelCheck);
