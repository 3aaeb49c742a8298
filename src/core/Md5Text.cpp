/*
 * Picks a leading MD5 sum out of text with one anchored pattern.
 */
#include "Md5Text.h"

#include <QRegularExpression>

QString parseMd5Text(const QByteArray &text)
{
    // Whitespace or the end must follow, so 33 hex digits in a row give no match.
    static const QRegularExpression sum(QStringLiteral("^\\s*([0-9a-fA-F]{32})(?:\\s|$)"));
    const QRegularExpressionMatch match = sum.match(QString::fromLatin1(text));
    return match.hasMatch() ? match.captured(1).toLower() : QString();
}
