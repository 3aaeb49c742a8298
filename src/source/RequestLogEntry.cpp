// The request log's record of a request, from what the transfer knows of it.

#include "RequestLogEntry.h"

#include "ReplyFaults.h"
#include "core/DisplayForms.h"

namespace {

// The address the request log names for the proxy, without its user info; empty for none.
QString proxyAddress(const QNetworkProxy &proxy)
{
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy:
        return QStringLiteral("http://%1:%2").arg(proxy.hostName()).arg(proxy.port());
    case QNetworkProxy::Socks5Proxy:
        return QStringLiteral("socks5://%1:%2").arg(proxy.hostName()).arg(proxy.port());
    default:
        return QString();
    }
}

} // namespace

RequestRecord requestRecordOf(const EndedRequest &request)
{
    const int status = request.status;
    RequestRecord record;
    record.method = request.method;
    record.address = displayAddress(request.address.toString());
    if (request.range.length > 0)
        record.range = QString::fromLatin1(rangeHeader(request.range));
    record.proxy = proxyAddress(request.proxy);
    if (request.fault != SourceFault::None)
        record.ending = sourceOutcome(request.fault, request.details);
    else if (status != 0)
        record.ending = requestOutcome(RequestNote::HttpStatus, { QString::number(status) });
    if (request.error != QNetworkReply::NoError
        && request.error != QNetworkReply::OperationCanceledError
        && (status == 0 || isStatusIn(status, 200, 299)))
        record.connectionError = requestNoteOf(request.error);
    record.bytes = request.bytes;
    record.elapsedMs = request.elapsedMs;
    return record;
}
