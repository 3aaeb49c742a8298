#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.
// The format's own numbers: record signatures, fixed record sizes, flag, method and attribute
// bits. Limits that a use of the reader chooses (entry counts, member sizes, path rules) belong
// to that use, not here.

#include <QtGlobal>

namespace ZipFormat {

const quint32 LocalHeaderSignature = 0x04034B50;
const quint32 CentralHeaderSignature = 0x02014B50;
const quint32 EndRecordSignature = 0x06054B50;
const quint32 Zip64EndRecordSignature = 0x06064B50;
const quint32 Zip64LocatorSignature = 0x07064B50;
const quint32 DataDescriptorSignature = 0x08074B50;

const int LocalHeaderSize = 30;
const int CentralHeaderSize = 46;
const int EndRecordSize = 22;
const int Zip64LocatorSize = 20;
// Only the fixed part of the ZIP64 end record is read; its extensible data is never used.
const int Zip64EndRecordReadSize = 56;
// The record size field counts what follows it, and the fixed part after it is 44 bytes.
const quint64 Zip64EndRecordMinimumSize = 44;
const quint64 Zip64EndRecordSizeFieldEnd = 12;
// The end record may carry a comment of up to 65535 bytes behind it.
const qint64 EndSearchSpan = EndRecordSize + 0xFFFF;

const quint16 Marker16 = 0xFFFF;
const quint32 Marker32 = 0xFFFFFFFFu;

const quint16 ExtraZip64 = 0x0001;
const quint16 ExtraPkwareUnix = 0x000D;
const quint16 ExtraAsiUnix = 0x756E;
// Longer blocks carry a link target or device numbers behind the fixed part.
const int PkwareUnixPlainSize = 12;
const int AsiUnixPlainSize = 14;

const quint16 FlagEncrypted = 0x0001;
const quint16 FlagDataDescriptor = 0x0008;
const quint16 FlagUtf8Name = 0x0800;
// Deflate option bits 1 and 2, the data descriptor and the UTF-8 name are all a member may use.
const quint16 FlagsForbidden = 0xF7F1;
const quint16 FlagsDeflateOptions = 0x0006;

const quint16 MethodStored = 0;
const quint16 MethodDeflated = 8;

const quint32 UnixTypeMask = 0xF000;
const quint32 UnixTypeDirectory = 0x4000;
const quint32 UnixTypeRegular = 0x8000;
const quint32 DosDirectory = 0x0010;
const quint32 DosDevice = 0x0040;
const quint32 DosReparsePoint = 0x0400;

// The smallest archive: one empty end record.
const qint64 MinArchiveSize = EndRecordSize;

// One pass of a member stream reads and writes at most this much.
const int PassSize = 65536;
// Records and small members are read ahead in windows of this size, so that a walk over
// thousands of small members costs a few large reads instead of several small ones each.
const int ReadWindowSize = 65536;

} // namespace ZipFormat
