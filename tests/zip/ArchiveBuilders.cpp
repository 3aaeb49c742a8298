/*
 * Lets a callback change the writer of the sound archive before it becomes bytes, and lays out
 * little-endian numbers for hand-made extra fields.
 */
#include "ArchiveBuilders.h"

#include "ExtractionSandbox.h"

#include <QtEndian>

QByteArray changedArchive(const std::function<void(ZipWriter &)> &change)
{
    ZipWriter writer = soundArchive();
    change(writer);
    return writer.toByteArray();
}

QByteArray changedEntry(const std::function<void(ZipEntry &)> &change)
{
    return changedArchive([&](ZipWriter &writer) { change(writer.entry(0)); });
}

QByteArray le16(quint16 value)
{
    char bytes[2];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 2);
}

QByteArray le32(quint32 value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 4);
}

QByteArray le64(quint64 value)
{
    char bytes[8];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 8);
}

QByteArray extraBlock(quint16 id, const QByteArray &data)
{
    // The length counts the data without this four-byte head: extraBlock(1, le32(0)) gives 01 00
    // 04 00 and then four zero bytes.
    return le16(id) + le16(quint16(data.size())) + data;
}
