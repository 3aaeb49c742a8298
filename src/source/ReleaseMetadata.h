#pragma once

#include "FetchSettings.h"
#include "PublishedRelease.h"
#include "core/Cancel.h"

#include <QString>

// The root address of the public GitHub REST API.
inline const QString GitHubApiRoot = QStringLiteral("https://api.github.com");

// Finds the published archive for a source address: a release through the REST API (falling
// back to the web site's download address where the API does not answer), or a direct archive
// address; with its MD5 where one is published. With a document kept for the same REST address
// the request is conditional: "304 Not Modified" reuses it, and every other answer, or a kept
// document that cannot be read, leads to the same lookup as without one.
ReleaseLookup resolveRelease(const FetchSettings &settings, const QString &source,
                             const CancelCheck &cancelCheck,
                             const KeptReleaseDocument &kept = KeptReleaseDocument());
