#pragma once

#include "core/Outcome.h"

#include <QByteArray>
#include <QString>

// What the network code needs to know about a run: the proxy choice, the idle time-out, where
// the REST API lives, how long failed requests are retried, whether each request is logged, and
// the API token. The update operations build it once from the run's options.
struct FetchSettings
{
    bool noProxy = false;
    quint32 timeoutMs = 0; // idle time-out; 0: the fetcher's default
    QString apiBase; // REST API root; empty: derived from the source address
    qint64 retryForMs = 0; // how long a failing request is retried; 0: never
    bool verbose = false; // one line per request on standard error
    QByteArray apiToken; // sent only on REST release requests to the API's own origin
};

// The token of the environment: GITHUB_TOKEN, else GH_TOKEN, else none.
QByteArray apiTokenFromEnvironment();

// None when the environment's token can go in a request header, or there is none; otherwise
// SourceFault::TokenUnsendable naming its variable. A line break in the token would end its
// header early and add lines of its own to the request.
Outcome checkApiToken();
