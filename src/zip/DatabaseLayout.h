#pragma once

// Database policy, on top of the ZIP reader.
// The shape of a signature database and the bounds of its archive, shared by the extraction
// (which counts signatures and caps what it unpacks) and by the update (which recognises an
// installed database and bounds the download). A new type folder, a new kind of signature file
// or a changed cap goes here and nowhere else.

#include <QString>
#include <QStringList>

// The archive's folder that holds the database, and the name of the staged copy made of it: an
// archive is unpacked into it and installed from it.
inline const QString DatabaseFolderName = QStringLiteral("db");

// The type folders directly below the database folder that the scanner reads; letter case
// matters.
extern const QStringList DatabaseTypeFolders;

// True for the folders, relative to the database folder, whose files are signatures: the
// database folder itself (empty text), each type folder, and PE/DOTNET.
bool isSignatureFolder(const QString &relativeFolder);

// What counts as a signature file, asked two ways. Unpacking an archive counts the signatures it
// writes, generously: a member path (starting with "db/") in a signature folder, without an
// extension or with the extension .sg in any letter case.
bool isSignatureFile(const QString &memberPath);

// Recognising a database already on the disk, before it is replaced or its old copy discarded,
// must not mistake a user's folder for one: such a folder may well hold a subfolder named Archive
// with extension-less files in it. There only an _init file, or a file whose name ends in ".sg" in
// exact letter case, marks a signature, and only at the top or directly in a type folder.
inline const QString InitFileName = QStringLiteral("_init");
bool isSignatureMarkerName(const QString &fileName);

// The largest database archive that is downloaded or unpacked.
constexpr qint64 MaxArchiveSize = 256ll * 1024 * 1024;

// What one archive may unpack: entries in its directory, bytes of one member and of all members
// below db together, characters of a member path and UTF-8 bytes of one of its segments.
constexpr quint64 MaxArchiveEntries = 200000;
constexpr quint64 MaxMemberSize = 64ull * 1024 * 1024;
constexpr quint64 MaxTotalSize = 1024ull * 1024 * 1024;
constexpr int MaxMemberPathLength = 4096;
constexpr int MaxPathSegmentBytes = 255;
