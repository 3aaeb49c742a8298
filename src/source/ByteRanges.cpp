/*
 * Builds the header for a wanted span and later holds the server's answer against that same span.
 * The strict parse feeds the comparison, which knows a refused header by its negative total.
 */
#include "ByteRanges.h"

#include <QString> // the operator + of byte arrays, with QT_USE_QSTRINGBUILDER

QByteArray rangeHeader(const ByteSpan &span)
{
    if (span.isSuffix())
        return "bytes=-" + QByteArray::number(span.length);
    // The last position is inclusive: offset 100 with length 50 gives "bytes=100-149".
    return "bytes=" + QByteArray::number(span.offset) + '-'
        + QByteArray::number(span.offset + span.length - 1);
}

namespace {

bool takeNumber(const QByteArray &text, qint64 *value)
{
    // Any 18-digit number fits a qint64, so the conversion below cannot overflow.
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    *value = text.toLongLong();
    return true;
}

} // namespace

ContentRange parseContentRange(const QByteArray &header)
{
    ContentRange range;
    if (!header.startsWith("bytes "))
        return range;
    const QByteArray span = header.mid(6).trimmed();
    const int dash = span.indexOf('-');
    const int slash = span.indexOf('/');
    ContentRange parsed;
    // Numbers land in parsed, so a header refused halfway still returns the untouched range.
    if (dash <= 0 || slash <= dash || !takeNumber(span.left(dash), &parsed.first)
        || !takeNumber(span.mid(dash + 1, slash - dash - 1), &parsed.last)
        || !takeNumber(span.mid(slash + 1), &parsed.total) || parsed.first > parsed.last
        || parsed.last >= parsed.total)
        return range;
    return parsed;
}

bool isRangeAnswered(const ByteSpan &asked, const ContentRange &answer)
{
    if (answer.total < 0)
        return false;
    // A suffix of 500 bytes from a 200-byte file must come back as 0-199.
    if (asked.isSuffix())
        return answer.last == answer.total - 1
            && answer.first == qMax<qint64>(0, answer.total - asked.length);
    return answer.first == asked.offset && answer.last == asked.offset + asked.length - 1;
}
