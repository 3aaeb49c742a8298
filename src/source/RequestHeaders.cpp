// The headers of each request, and the rules for the token and the validators they carry.

#include "RequestHeaders.h"

#include "TransferPlan.h"
#include "core/ProgramInfo.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QUrl>

namespace {

// https keeps the token between the two ends, through a proxy's tunnel too. Plain http shows it
// to everything on the way, so it goes only straight to an address of this machine: a name such
// as localhost may resolve to another one, and a proxy is another machine on the way.
bool keepsTokenPrivate(const QUrl &address, const QNetworkProxy &proxy)
{
    if (address.scheme() == QLatin1String("https"))
        return true;
    const QHostAddress host(address.host());
    return proxy.type() == QNetworkProxy::NoProxy && !host.isNull() && host.isLoopback();
}

bool isSameOrigin(const QUrl &a, const QUrl &b)
{
    const int defaultPort = a.scheme() == QLatin1String("https") ? 443 : 80;
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort) == b.port(defaultPort);
}

} // namespace

bool mayCarryToken(const QUrl &address, const QUrl &tokenOrigin, const QNetworkProxy &proxy)
{
    return !tokenOrigin.isEmpty() && isSameOrigin(address, tokenOrigin)
        && keepsTokenPrivate(address, proxy);
}

bool validatorsApply(const DocumentValidators &validators, const QUrl &address)
{
    return !validators.isEmpty() && address == QUrl(validators.address, QUrl::TolerantMode);
}

QNetworkRequest buildRequest(const QUrl &address, const TransferPlan &plan, const QByteArray &token,
                             bool conditional)
{
    QNetworkRequest request(address);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader(QByteArrayLiteral("User-Agent"),
                         "kiv-update/" + ProgramVersion.toLatin1() + " QtNetwork");
    request.setRawHeader(QByteArrayLiteral("Accept"),
                         QByteArrayLiteral("application/vnd.github+json, */*"));
    // Naming an encoding also stops the HTTP layer from asking for gzip and inflating replies
    // on its own, which would let a small compressed body grow past every cap in memory.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    if (!token.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Authorization"), "Bearer " + token);
    if (conditional && !plan.validators.etag.isEmpty())
        request.setRawHeader(QByteArrayLiteral("If-None-Match"), plan.validators.etag);
    if (conditional && !plan.validators.lastModified.isEmpty())
        request.setRawHeader(QByteArrayLiteral("If-Modified-Since"), plan.validators.lastModified);
    if (plan.isRangeRequest())
        request.setRawHeader(QByteArrayLiteral("Range"), rangeHeader(plan.range));
    if (plan.isRangeRequest() && !plan.ifRange.isEmpty())
        request.setRawHeader(QByteArrayLiteral("If-Range"), plan.ifRange);
    if (plan.cacheUse == CacheUse::Revalidate) {
        request.setRawHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
        request.setRawHeader(QByteArrayLiteral("Pragma"), QByteArrayLiteral("no-cache"));
    }
    return request;
}

// A Last-Modified time tells a changed document from the old one only when the document had
// kept it a while before it was served: a file changed twice within one second keeps the time.
// A minute before the answer's Date counts as strong (RFC 7232, 2.2.2); anything else is not
// kept, so that a later request never gets a wrong "304 Not Modified".
quint64 modifiedTimeOf(const QNetworkReply &reply)
{
    const QDateTime modified = reply.header(QNetworkRequest::LastModifiedHeader).toDateTime();
    if (!modified.isValid() || modified.toMSecsSinceEpoch() < 0)
        return 0;
    return quint64(modified.toMSecsSinceEpoch() / 1000);
}

QByteArray strongLastModified(const QNetworkReply &reply)
{
    const QByteArray text = reply.rawHeader(QByteArrayLiteral("Last-Modified")).trimmed();
    const QDateTime modified = reply.header(QNetworkRequest::LastModifiedHeader).toDateTime();
    const QDateTime served = QDateTime::fromString(
        QString::fromLatin1(reply.rawHeader(QByteArrayLiteral("Date")).trimmed()), Qt::RFC2822Date);
    if (text.isEmpty() || !modified.isValid() || !served.isValid() || modified.secsTo(served) < 60)
        return QByteArray();
    return text;
}
