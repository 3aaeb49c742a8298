#pragma once

// Byte ranges of a file on a server: the span a request asks for, its Range header, and what a
// "206 Partial Content" answer's Content-Range says it holds, read strictly.

#include <QByteArray>

// Bytes of a file on a server: length bytes from offset, or, with a negative offset, the last
// length bytes of the file (a suffix range).
struct ByteSpan
{
    qint64 offset = 0;
    qint64 length = 0;

    bool isSuffix() const { return offset < 0; }
};

// What a "206 Partial Content" says it holds: bytes first to last (inclusive) of a file of
// total bytes.
struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;

    qint64 length() const { return last - first + 1; }
};

// The Range header that asks for the span: "bytes=first-last", or "bytes=-length" for a suffix.
QByteArray rangeHeader(const ByteSpan &span);

// "bytes first-last/total" with first <= last < total; anything else (an unknown total "*", a
// sign, blanks inside, more than 18 digits) gives a range whose total is negative.
ContentRange parseContentRange(const QByteArray &header);

// True when the answer holds exactly the bytes asked for: a suffix longer than the file is the
// whole file.
bool isRangeAnswered(const ByteSpan &asked, const ContentRange &answer);
