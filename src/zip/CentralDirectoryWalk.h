#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.
// The walk over every central directory entry: each is read, decoded and proved against its local
// record before the caller sees it, and after the last one the walk proves that the entries fill
// the directory and that no two local records share a byte. What a use of the reader accepts or
// refuses among the entries is the visitor's business, not the walk's.

#include "ZipMember.h"

#include <functional>

class ZipRecordReader;

// Called once per entry, in directory order; returning false (after recording a fault) ends the
// walk at once.
using ZipMemberVisitor = std::function<bool(const ZipMember &member)>;

// False on the first fault, recorded through the reader's faults; the visitor has then seen the
// entries before it.
bool walkCentralDirectory(ZipRecordReader &reader, quint64 maxEntries,
                          const ZipMemberVisitor &visit);
