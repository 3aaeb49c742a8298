/*
 * Turns a text into one word of a command line. Both quoting functions return a text of plain
 * characters unchanged and quote the rest, and commandWord picks one of them at compile time. An
 * empty text is not taken as plain, so it becomes a pair of quotes instead of vanishing from the
 * command.
 */
#include "ShellQuoting.h"

#include <algorithm>

namespace {

bool isPlain(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        || QStringLiteral("%+,-./:=@_").contains(c);
}

bool isControl(QChar c)
{
    const ushort code = c.unicode();
    return code < 0x20 || (code >= 0x7f && code <= 0x9f);
}

QString withEscapes(const QString &text)
{
    QString quoted = QStringLiteral("$'");
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('\'')) {
            quoted += QLatin1Char('\\');
            quoted += c;
        } else if (isControl(c)) {
            // Each UTF-8 byte gets two hex digits, so U+0085 becomes \xc2\x85. The cast to uchar
            // keeps bytes above 0x7f from being widened as negative numbers.
            for (const char byte : QString(c).toUtf8())
                quoted += QStringLiteral("\\x%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0'));
        } else {
            quoted += c;
        }
    }
    return quoted + QLatin1Char('\'');
}

bool isPlainOnWindows(QChar c)
{
    // Unlike isPlain, this leaves out '%', ',' and '@' and accepts the backslash, so ordinary
    // paths stay unquoted.
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        || QStringLiteral("+-./:=\\_").contains(c);
}

} // namespace

QString shellQuoted(const QString &text)
{
    if (!text.isEmpty() && std::all_of(text.cbegin(), text.cend(), isPlain))
        return text;
    // Tested before the single-quoted form, which would pass control characters through raw.
    if (std::any_of(text.cbegin(), text.cend(), isControl))
        return withEscapes(text);
    QString quoted = text;
    // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString windowsQuoted(const QString &text)
{
    if (!text.isEmpty() && std::all_of(text.cbegin(), text.cend(), isPlainOnWindows))
        return text;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == QLatin1Char('"'))
            quoted += QStringLiteral("\\\"");
        else
            quoted += isControl(c) ? QChar(QLatin1Char('?')) : c;
    }
    // A backslash before the closing quote would escape it.
    if (quoted.endsWith(QLatin1Char('\\')))
        quoted += QLatin1Char('\\');
    return quoted + QLatin1Char('"');
}

QString commandWord(const QString &text)
{
#ifdef Q_OS_WIN
    return windowsQuoted(text);
#else
    return shellQuoted(text);
#endif
}
