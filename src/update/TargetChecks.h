#pragma once

// Which folders a run may replace: never a drive root, the home folder, a folder that holds the
// program or the current folder, an extra database, a file, or a folder of other things.

#include "StepEnd.h"
#include "UpdateNote.h"

#include <QString>
#include <optional>

// True when key a equals key b or lies below it; the separator is part of the test, so
// "/opt/toolsdb" is not inside "/opt/tools".
bool isSameOrInside(const QString &a, const QString &b);

// Why a folder must never be replaced whatever it holds; nothing for a folder that may be.
std::optional<UpdateNote> unsafeFolder(const QString &path);

// Ok when the database folder may be replaced; otherwise InvalidArgument with the refusal.
StepEnd checkTargetFolder(const QString &database);
