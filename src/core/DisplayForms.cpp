#include "DisplayForms.h"

#include <QRegularExpression>
#include <QUrl>

QString displayAddress(const QString &address)
{
    const QUrl url(address, QUrl::TolerantMode);
    if (url.isValid())
        return printableText(url.toString(QUrl::RemoveUserInfo));
    // Not a URL (an out-of-range port, say): still take out everything between "://" and the
    // last '@' of the authority.
    static const QRegularExpression userInfo(QStringLiteral("(://)[^/?#]*@"));
    QString text = address;
    text.replace(userInfo, QStringLiteral("\\1"));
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
