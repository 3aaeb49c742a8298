#pragma once

#include <QString>

// Forces every file and folder below the path (the path included) to stable storage, so that a
// power loss right after the swap cannot leave truncated files in the live database. Returns
// false when anything could not be synced.
bool syncTreeToDisk(const QString &path);

// On by default; the update benchmark turns it off to measure what it costs.
void setDatabaseSyncEnabled(bool enabled);
bool isDatabaseSyncEnabled();
