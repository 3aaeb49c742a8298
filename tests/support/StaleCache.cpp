/*
 * Serves one of two archives by a flag that a request's own headers can set, and checks a request
 * for those headers.
 */
#include "StaleCache.h"

#include <atomic>
#include <memory>

HttpTestHandler staleCacheHandler(const QByteArray &held, const QByteArray &current, bool refreshes)
{
    // Shared through a pointer, so that every copy of the handler sees the same switch.
    const auto refreshed = std::make_shared<std::atomic<bool>>(false);
    return [=](const HttpTestRequest &request, int) {
        if (refreshes && request.header("cache-control") == "no-cache")
            refreshed->store(true);
        if (refreshed->load())
            return HttpTestServer::fileResponse(current, "\"current\"", request);
        return HttpTestServer::fileResponse(held, "\"held\"", request);
    };
}

bool asksPastCaches(const HttpTestRequest &request)
{
    return request.header("cache-control") == "no-cache" && request.header("pragma") == "no-cache";
}
