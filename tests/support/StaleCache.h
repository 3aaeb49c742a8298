#pragma once

#include "HttpTestServer.h"

#include <QByteArray>

// What a caching proxy in front of the release server answers for the archive's address while
// it still holds the archive of an earlier release there: every request from what it holds until
// a request with "Cache-Control: no-cache" comes. That one it passes to the server, which has the
// current archive, and from then on it holds that one, unless it ignores the request's wish
// (refreshes false). Both answer as a static file server does, ranges included; each archive has
// an ETag of its own.
HttpTestHandler staleCacheHandler(const QByteArray &held, const QByteArray &current,
                                  bool refreshes = true);

// True for a request that asks the caches on the way to let the server answer, in both forms.
bool asksPastCaches(const HttpTestRequest &request);
