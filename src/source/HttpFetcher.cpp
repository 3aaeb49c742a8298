// The public fetch functions: each describes its call as a plan and runs it as a transfer
// (source/Transfer); and the connections a series of calls shares.

#include "HttpFetcher.h"

#include "Transfer.h"
#include "TransferPlan.h"

#include <QNetworkAccessManager>
#include <QUrl>

namespace {

// A HEAD answer has no body; this only bounds what a broken server might send anyway.
const qint64 HeadCap = 64 * 1024;

} // namespace

bool isHttpAddress(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

FetchResult fetchUrl(const FetchSettings &settings, const QString &address, qint64 maxBytes,
                     const CancelCheck &cancelCheck, DownloadSink *sink, CacheUse cacheUse)
{
    TransferPlan plan;
    plan.maxBytes = maxBytes;
    plan.sink = sink;
    plan.cacheUse = cacheUse;
    return runTransfer(settings, plan, address, cancelCheck);
}

FetchResult fetchApiDocument(const FetchSettings &settings, const QString &address, qint64 maxBytes,
                             const CancelCheck &cancelCheck, const DocumentValidators &validators)
{
    TransferPlan plan;
    plan.maxBytes = maxBytes;
    // Set in this plan alone: the other fetch functions do not ask for the token.
    plan.withToken = true;
    plan.validators = validators;
    return runTransfer(settings, plan, address, cancelCheck);
}

// Like any QObject, the manager belongs to the thread that creates it, so the calls that share it
// have to run there.
FetchConnections::FetchConnections()
    : m_manager(std::make_unique<QNetworkAccessManager>())
{ }

// Defined here, where QNetworkAccessManager is a complete type: the header only declares it, and
// unique_ptr needs the full type to delete it.
FetchConnections::~FetchConnections() = default;

FetchResult fetchRange(const FetchSettings &settings, const QString &address, const ByteSpan &span,
                       const QByteArray &ifRange, const CancelCheck &cancelCheck,
                       DownloadSink *sink, FetchConnections *connections, CacheUse cacheUse,
                       const WholeFileSink &wholeFile)
{
    TransferPlan plan;
    // The span's length doubles as the cap on the body, for a suffix too: the last 500 bytes have
    // a cap of 500. An answer with the whole file has its own limit in wholeFile.
    plan.maxBytes = span.length;
    plan.sink = sink;
    plan.range = span;
    plan.ifRange = ifRange;
    plan.connections = connections;
    plan.cacheUse = cacheUse;
    plan.wholeFile = wholeFile;
    return runTransfer(settings, plan, address, cancelCheck);
}

FetchResult fetchHeaders(const FetchSettings &settings, const QString &address,
                         const CancelCheck &cancelCheck)
{
    TransferPlan plan;
    plan.method = RequestMethod::Head;
    plan.maxBytes = HeadCap;
    return runTransfer(settings, plan, address, cancelCheck);
}
