#pragma once

// Whether a folder on the disk holds a signature database, or may be replaced as one.

#include <QString>

// True when the folder may be treated as a signature database: it does not exist yet, it is
// empty (both may receive a first installation), or it holds a database.
bool looksLikeDatabase(const QString &path);

// True when an existing folder (not a link) holds a database: the install record, an _init or a
// *.sg file at its top, or a *.sg file in one of its type folders. A type folder alone is not
// enough, since a user's folder may well have one named Archive or Image; a missing or empty
// folder holds none.
bool holdsDatabase(const QString &path);
