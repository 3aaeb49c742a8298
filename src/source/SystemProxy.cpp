/*
 * Chooses the proxy for one request from environment variables that are read anew on each call.
 * The address is first held against the no_proxy list; if no entry covers it, the variables for
 * its scheme are tried in order, and the first one with a value is turned into a QNetworkProxy. A
 * value that cannot be used gives a direct connection here, so checkSystemProxy has to run
 * beforehand to report a scheme that is not spoken.
 */
#include "SystemProxy.h"

#include "SourceFaults.h"
#include "core/DisplayForms.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace {

const int DefaultHttpProxyPort = 8080;
const int DefaultSocksProxyPort = 1080;

struct ProxyVariable
{
    const char *name; // the one that holds the value, or the one looked at first
    QByteArray value;
};

// HTTP_PROXY in capitals is not read: a web server running a CGI program sets it from the
// request's "Proxy" header, which would let any client choose the program's proxy.
ProxyVariable variable(const char *lowerCase, const char *upperCase = nullptr)
{
    // A variable holding only blanks counts as unset, so the capital spelling gets its turn.
    const QByteArray value = qgetenv(lowerCase).trimmed();
    if (!value.isEmpty() || !upperCase)
        return { lowerCase, value };
    return { upperCase, qgetenv(upperCase).trimmed() };
}

// Lower case; a proxy address written without one is an http proxy's.
QString proxyScheme(const QByteArray &value)
{
    const int separator = value.indexOf("://");
    return separator < 0 ? QStringLiteral("http")
                         : QString::fromLocal8Bit(value.left(separator)).toLower();
}

// Host names go to a SOCKS5 proxy unresolved, so socks5h means the same as socks5.
bool isSpokenScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("socks5")
        || scheme == QLatin1String("socks5h");
}

// An address is covered only by itself or its subnet, a name by itself or a parent domain.
bool coversHost(QString pattern, const QString &host)
{
    const QHostAddress address(host);
    if (pattern.contains(QLatin1Char('/'))) {
        // A text that is no subnet parses to a null address and covers nothing. A host given by
        // name is not resolved, so a subnet entry never covers it.
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(pattern);
        return !subnet.first.isNull() && !address.isNull() && address.isInSubnet(subnet);
    }
    // When the pattern is a name, it makes a null QHostAddress, which equals no real address.
    if (!address.isNull())
        return address.isEqual(QHostAddress(pattern));
    // "*.example.org" loses its star here and its dot in the next step, which leaves
    // "example.org".
    if (pattern.startsWith(QLatin1String("*.")))
        pattern.remove(0, 1);
    if (pattern.startsWith(QLatin1Char('.')))
        pattern.remove(0, 1);
    if (pattern.endsWith(QLatin1Char('.')))
        pattern.chop(1);
    // A host name may end in the root dot; it is dropped on both sides so that "example.org." and
    // "example.org" match.
    QString name = host;
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    // The dot put before the pattern keeps "notexample.org" from matching "example.org". Entries
    // such as "." or ":80" leave an empty pattern, which covers nothing.
    return !pattern.isEmpty()
        && (name.compare(pattern, Qt::CaseInsensitive) == 0
            || name.endsWith(QLatin1Char('.') + pattern, Qt::CaseInsensitive));
}

bool isExempt(const QUrl &address, const QByteArray &noProxy)
{
    // The scheme's default port is filled in, so that an entry "host:443" also covers an https
    // address that names no port.
    const int port = address.port(address.scheme() == QLatin1String("https") ? 443 : 80);
    const QStringList entries = QString::fromLatin1(noProxy).split(
        QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (QString entry : entries) {
        if (entry == QLatin1String("*"))
            return true;
        int entryPort = -1;
        // "[::1]:8080" and "host:8080" name a port; a bare IPv6 address has more than one colon.
        const int close = entry.startsWith(QLatin1Char('[')) ? entry.indexOf(QLatin1Char(']')) : -1;
        // In "[::1]:8080" the bracket closes at 4 and the colon after it is at 5, so the port is
        // 8080 and "::1" remains once the brackets are removed. "::1" alone has two colons and
        // therefore no port.
        const int colon = close >= 0             ? entry.indexOf(QLatin1Char(':'), close)
            : entry.count(QLatin1Char(':')) == 1 ? entry.indexOf(QLatin1Char(':'))
                                                 : -1;
        if (colon >= 0) {
            bool ok = false;
            entryPort = entry.mid(colon + 1).toInt(&ok);
            // An entry whose port is not a number is skipped whole, rather than widened to every
            // port.
            if (!ok)
                continue;
            entry.truncate(colon);
        }
        if (close >= 0)
            entry = entry.mid(1, close - 1);
        if ((entryPort < 0 || entryPort == port) && coversHost(entry, address.host()))
            return true;
    }
    return false;
}

QNetworkProxy proxyFromAddress(const QByteArray &value)
{
    if (value.isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    QString text = QString::fromLocal8Bit(value);
    // Without a scheme, QUrl would read the "h" of "h:3128" as the scheme and find no host.
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));
    const QUrl url(text, QUrl::TolerantMode);
    const QString scheme = proxyScheme(value);
    if (!url.isValid() || url.host().isEmpty())
        return QNetworkProxy(QNetworkProxy::NoProxy);
    const QString user = url.userName(QUrl::FullyDecoded);
    const QString password = url.password(QUrl::FullyDecoded);
    if (scheme == QLatin1String("http"))
        return QNetworkProxy(QNetworkProxy::HttpProxy, url.host(),
                             quint16(url.port(DefaultHttpProxyPort)), user, password);
    // The http case has already returned, so only socks5 and socks5h get here.
    if (isSpokenScheme(scheme))
        return QNetworkProxy(QNetworkProxy::Socks5Proxy, url.host(),
                             quint16(url.port(DefaultSocksProxyPort)), user, password);
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

} // namespace

QNetworkProxy systemProxyFor(const QUrl &address)
{
    if (isExempt(address, variable("no_proxy", "NO_PROXY").value))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    QByteArray chosen;
    if (address.scheme() == QLatin1String("https")) {
        // A variable that is set but empty is passed over like an unset one, so it does not turn
        // the proxy off; only no_proxy does that.
        chosen = variable("https_proxy", "HTTPS_PROXY").value;
        if (chosen.isEmpty())
            chosen = variable("all_proxy", "ALL_PROXY").value;
        if (chosen.isEmpty())
            chosen = variable("http_proxy").value;
    } else {
        chosen = variable("http_proxy").value;
        if (chosen.isEmpty())
            chosen = variable("all_proxy", "ALL_PROXY").value;
    }
    return proxyFromAddress(chosen);
}

Outcome checkSystemProxy()
{
    const ProxyVariable variables[]
        = { variable("http_proxy"), variable("https_proxy", "HTTPS_PROXY"),
            variable("all_proxy", "ALL_PROXY") };
    for (const ProxyVariable &proxy : variables) {
        const QString scheme = proxyScheme(proxy.value);
        if (!proxy.value.isEmpty() && !isSpokenScheme(scheme))
            return sourceOutcome(SourceFault::ProxySchemeUnspoken,
                                 { QLatin1String(proxy.name), printableText(scheme) });
    }
    return Outcome();
}
