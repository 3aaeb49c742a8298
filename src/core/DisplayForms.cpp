#include "DisplayForms.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>
#include <limits>

namespace {

// The user info runs from after "://" to an '@': the first one, or a later one when no '/', '?'
// or '#' comes between them. So an unencoded '@', '/', '?' or '#' in a user name or password is
// still taken out, where the parsed form would show part of it as a host, a path or a fragment;
// an '@' further along in a path stays.
QString withoutUserInfo(const QString &address)
{
    static const QRegularExpression userInfo(QStringLiteral("(://)(?:(?!://)[^@])*@(?:[^/?#]*@)?"),
                                             QRegularExpression::DotMatchesEverythingOption);
    QString text = address;
    text.replace(userInfo, QStringLiteral("\\1"));
    return text;
}

} // namespace

QString displayAddress(const QString &address)
{
    const QString text = withoutUserInfo(address);
    const QUrl url(text, QUrl::TolerantMode);
    if (url.isValid())
        return printableText(url.toString(QUrl::RemoveUserInfo));
    return printableText(text);
}

QString printableText(const QString &text)
{
    QString result = text;
    for (QChar &c : result) {
        const ushort unit = c.unicode();
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            c = QLatin1Char('?');
    }
    return result;
}

QString utcTimeText(quint64 secondsSinceEpoch)
{
    // Beyond this the milliseconds no longer fit; such a time cannot be shown.
    constexpr quint64 largest = quint64(std::numeric_limits<qint64>::max()) / 1000;
    if (secondsSinceEpoch > largest)
        return QString();
    const QDateTime time
        = QDateTime::fromMSecsSinceEpoch(qint64(secondsSinceEpoch) * 1000, Qt::UTC);
    return time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}
