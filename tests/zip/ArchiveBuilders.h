#pragma once

#include "ZipWriter.h"

#include <QByteArray>
#include <functional>

// The sound archive of soundArchive() after one change.
QByteArray changedArchive(const std::function<void(ZipWriter &)> &change);
// The sound archive after one change to its only entry.
QByteArray changedEntry(const std::function<void(ZipEntry &)> &change);
// An extra field block with the given ID and data.
QByteArray extraBlock(quint16 id, const QByteArray &data);
// Little-endian helpers for hand-made record bytes.
QByteArray le16(quint16 value);
QByteArray le32(quint32 value);
QByteArray le64(quint64 value);

const int StatusOk = 0;
const int StatusFileSystemFailed = 3;
const int StatusFailed = 5;
const int StatusCancelled = 6;
