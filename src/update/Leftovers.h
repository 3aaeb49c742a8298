#pragma once

#include <QString>

// Clears what interrupted runs left in the parent folder: puts an old database back where its
// place is empty, discards it where a database has taken the place, and keeps any leftover that
// looks wrong. Must only run while the update lock on the parent folder is held; the caller's
// own staging folder is left alone.
void cleanLeftovers(const QString &parentFolder, const QString &currentStaging);
