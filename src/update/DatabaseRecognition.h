#pragma once

#include <QString>

// True when the folder may be treated as a signature database: it does not exist yet, it is
// empty, or its top level holds at least one marker. Only names are looked at.
bool looksLikeDatabase(const QString &path);
