// The detail of a failed request: the host and port it went to, what came of it in a few words
// and the request itself.

#include "RequestFailureDetail.h"

#include "core/DisplayForms.h"

namespace {

// Builds the detail of a failed request in two stages: failureOf reduces the fault, and for an
// unreachable server also the network error, TLS failure and proxy, to one RequestFailure;
// requestFailureDetail then picks the values to show with it. The proxy matters twice, as it
// changes both which failure is named and whose host and port are given. tlsFailureOf stands apart
// and condenses a list of TLS errors into the kind of value that FailedRequest carries as
// tlsFailure. A fault that maps to None yields an empty Outcome.
struct FailureOfError
{
    QNetworkReply::NetworkError error;
    RequestFailure failure;
};

// Rows for plain connection errors name the server's failure; connectionFailureOf rewrites them
// when a proxy was in use. The Proxy rows already name the proxy and pass through that step
// unchanged.
constexpr FailureOfError FailuresOfErrors[] = {
    { QNetworkReply::ConnectionRefusedError, RequestFailure::ConnectionRefused },
    { QNetworkReply::RemoteHostClosedError, RequestFailure::ConnectionClosed },
    { QNetworkReply::HostNotFoundError, RequestFailure::HostNotFound },
    { QNetworkReply::TimeoutError, RequestFailure::ConnectionTimedOut },
    { QNetworkReply::SslHandshakeFailedError, RequestFailure::TlsHandshakeFailed },
    { QNetworkReply::TemporaryNetworkFailureError, RequestFailure::NetworkUnavailable },
    { QNetworkReply::NetworkSessionFailedError, RequestFailure::NetworkUnavailable },
    { QNetworkReply::ProxyConnectionRefusedError, RequestFailure::ProxyRefused },
    { QNetworkReply::ProxyConnectionClosedError, RequestFailure::ProxyClosed },
    { QNetworkReply::ProxyNotFoundError, RequestFailure::ProxyNotFound },
    { QNetworkReply::ProxyTimeoutError, RequestFailure::ProxyTimedOut },
    { QNetworkReply::ProxyAuthenticationRequiredError,
      RequestFailure::ProxyAuthenticationRequired },
};

// Decides whether the detail shows the proxy's host and port or the server's. It has to cover the
// results of throughProxy and the Proxy rows of the table, or a proxy's failure would be shown
// with the server's address.
bool isProxyFailure(RequestFailure failure)
{
    switch (failure) {
    case RequestFailure::ProxyRefused:
    case RequestFailure::ProxyNotFound:
    case RequestFailure::ProxyClosed:
    case RequestFailure::ProxyTimedOut:
    case RequestFailure::ProxyAuthenticationRequired:
    case RequestFailure::ProxyNetworkError:
        return true;
    default:
        return false;
    }
}

// "host:port", with the scheme's port where the address names none; an IPv6 address in
// brackets.
QString hostAndPort(const QString &host, int port)
{
    const QString shown = printableText(host);
    // A colon in the host can only be part of an IPv6 address, which QUrl::host() returns without
    // brackets. Host ::1 with port 443 gives [::1]:443, keeping the port apart from the address.
    return (shown.contains(QLatin1Char(':')) ? QLatin1Char('[') + shown + QLatin1Char(']') : shown)
        + QLatin1Char(':') + QString::number(port);
}

QString serverOf(const QUrl &address)
{
    // The default is used only when the address names no port: https gives 443, and a scheme other
    // than https gives 80.
    const int defaultPort = address.scheme() == QLatin1String("https") ? 443 : 80;
    return hostAndPort(address.host(), address.port(defaultPort));
}

// Other types, such as NoProxy and DefaultProxy, count as a direct connection, so their failures
// stay with the server.
bool goesThroughProxy(const QNetworkProxy &proxy)
{
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy:
    case QNetworkProxy::Socks5Proxy:
        return true;
    default:
        return false;
    }
}

// Through a proxy the connection is the proxy's: the network layer reports a proxy that does not
// answer as it reports a server that does not.
RequestFailure throughProxy(RequestFailure failure)
{
    // Only failures that a proxy could equally have caused are renamed. TLS failures,
    // NetworkUnavailable and those already naming a proxy are returned as they are.
    switch (failure) {
    case RequestFailure::ConnectionRefused:
        return RequestFailure::ProxyRefused;
    case RequestFailure::HostNotFound:
        return RequestFailure::ProxyNotFound;
    case RequestFailure::ConnectionTimedOut:
        return RequestFailure::ProxyTimedOut;
    case RequestFailure::ConnectionClosed:
        return RequestFailure::ProxyClosed;
    case RequestFailure::OtherNetworkError:
        return RequestFailure::ProxyNetworkError;
    default:
        return failure;
    }
}

// What the connection reported when no status arrived.
RequestFailure connectionFailureOf(const FailedRequest &request)
{
    // The stored TLS failure can say why the handshake failed, such as an expired certificate,
    // where the table only has TlsHandshakeFailed. With None stored, the table's answer is used.
    if (request.error == QNetworkReply::SslHandshakeFailedError
        && request.tlsFailure != RequestFailure::None)
        return request.tlsFailure;
    // Stays in place when no row matches; the caller then appends the error's number.
    RequestFailure failure = RequestFailure::OtherNetworkError;
    for (const FailureOfError &row : FailuresOfErrors) {
        if (row.error == request.error)
            failure = row.failure;
    }
    return goesThroughProxy(request.proxy) ? throughProxy(failure) : failure;
}

// Only Unreachable needs the network error looked at. A broken-off body is ConnectionClosed even
// through a proxy, so the detail names the server, which had already sent a status. TimedOut
// becomes NoData, kept apart from the ConnectionTimedOut that the network layer reports.
RequestFailure failureOf(const FailedRequest &request)
{
    switch (request.fault) {
    case SourceFault::Unreachable:
        return connectionFailureOf(request);
    case SourceFault::BrokeOff:
    case SourceFault::BrokeOffWithoutLength:
        return RequestFailure::ConnectionClosed;
    case SourceFault::TimedOut:
        return RequestFailure::NoData;
    case SourceFault::HttpStatus:
        return RequestFailure::HttpStatus;
    case SourceFault::InsecureRedirect:
    case SourceFault::EncodedReply:
    case SourceFault::TooLarge:
    case SourceFault::RangeIgnored:
    case SourceFault::RangeMismatch:
    case SourceFault::TokenRefused:
        return RequestFailure::Answered;
    default: // cancelled, refused before the request (the 11th redirect's target is never
             // asked for), or a matter of the disk
        return RequestFailure::None;
    }
}

} // namespace

// The first error in list order that has a case decides, and errors without one are passed over. A
// self-signed certificate followed by a host name mismatch gives TlsUntrusted; an error without a
// case followed by CertificateExpired gives TlsExpired.
RequestFailure tlsFailureOf(const QList<QSslError> &errors)
{
    for (const QSslError &error : errors) {
        switch (error.error()) {
        case QSslError::HostNameMismatch:
            return RequestFailure::TlsHostnameMismatch;
        case QSslError::CertificateExpired:
            return RequestFailure::TlsExpired;
        case QSslError::CertificateNotYetValid:
            return RequestFailure::TlsNotYetValid;
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::CertificateUntrusted:
        case QSslError::CertificateRejected:
        case QSslError::InvalidCaCertificate:
            return RequestFailure::TlsUntrusted;
        default:
            break;
        }
    }
    // None means there were no errors to judge, whereas a list with no match still proves that TLS
    // failed.
    return errors.isEmpty() ? RequestFailure::None : RequestFailure::TlsHandshakeFailed;
}

Outcome requestFailureDetail(const FailedRequest &request)
{
    const RequestFailure failure = failureOf(request);
    if (failure == RequestFailure::None)
        return Outcome();
    const QString where = isProxyFailure(failure)
        ? hostAndPort(request.proxy.hostName(), request.proxy.port())
        : serverOf(request.address);
    const QString method
        = request.method == RequestMethod::Head ? QStringLiteral("HEAD") : QStringLiteral("GET");
    // The first three values are the same for each failure; the switch below adds at most a
    // fourth. A GET answered with 503 by an https server without an explicit port gives host:443,
    // GET, the address and 503.
    QStringList details { where, method, displayAddress(request.address.toString()) };
    switch (failure) {
    case RequestFailure::HttpStatus:
        details.append(QString::number(request.status));
        break;
    // The bare host is added because the first value has the port joined to it, and a name lookup
    // concerns the name alone.
    case RequestFailure::HostNotFound:
        details.append(printableText(request.address.host()));
        break;
    case RequestFailure::ProxyNotFound:
        details.append(printableText(request.proxy.hostName()));
        break;
    case RequestFailure::NoData:
        details.append(QString::number(request.idleTimeoutMs));
        break;
    // These two failures have no specific wording, so the Qt error number is what tells one cause
    // from another.
    case RequestFailure::OtherNetworkError:
    case RequestFailure::ProxyNetworkError:
        details.append(QString::number(int(request.error)));
        break;
    default:
        break;
    }
    return requestFailureOutcome(failure, details);
}
