#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.
// Streams one proved entry's data out of the archive, inflating it when it is deflated, into a
// sink, and proves that the output has exactly the declared size and CRC-32. A new compression
// method is decoded here; where the bytes go is the sink's business.

#include <QtGlobal>
#include <functional>

class ZipRecordReader;
struct ZipMember;

// Takes one pass's output; returns false after recording its own fault through the reader's
// faults.
using ZipByteSink = std::function<bool(const char *data, qint64 length)>;

// Never produces more than the declared size, so an entry cannot grow beyond what its caller
// admitted. An empty sink still verifies the data (a folder entry's, which must be empty). On
// false the fault is recorded and the sink may have taken part of the output.
bool streamMember(ZipRecordReader &reader, const ZipMember &entry, const ZipByteSink &sink);
