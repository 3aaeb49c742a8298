#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.
// One central file header read out of the directory and decoded, with the ZIP64 block applied to
// the fields that hold the marker. Nothing here proves the record against the member it
// describes: the directory walk does that, and the directory listing compares records as bytes.

#include <QByteArray>

class ZipRecordReader;

struct CentralRecord
{
    QByteArray bytes; // as stored: fixed header, name, extra field and comment
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint64 diskNumber = 0;
    quint32 externalAttributes = 0;
    quint64 headerOffset = 0;
    int nameLength = 0;
    int extraLength = 0;

    QByteArray rawName() const;
    QByteArray extraField() const;
    // The stored record with its local header offset blanked: two records equal here describe
    // the same member wherever it lies.
    QByteArray withoutHeaderOffset() const;
};

// Reads the record at position, which must end by directoryEnd, and moves position past it. False
// with the fault recorded through the reader's faults.
bool readCentralRecord(ZipRecordReader &reader, quint64 &position, quint64 directoryEnd,
                       CentralRecord &record);

// What the ZIP64 block lacked of the fields that hold the marker.
enum class Zip64Gap {
    None,
    SizeOrOffset, // the uncompressed size, the compressed size or the local header offset
    DiskNumber,
};

// Replaces each field that holds the marker by its value from the block, in the block's order;
// stops at the first one it lacks, the fields after it left as they were.
Zip64Gap applyZip64Block(CentralRecord &record, const QByteArray &payload);
