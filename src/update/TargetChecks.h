#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "UpdateNote.h"
#include "core/ExitCode.h"

#include <QString>
#include <optional>

struct UpdateResult;

// True when key a equals key b or lies below it; the separator is part of the test, so
// "/opt/toolsdb" is not inside "/opt/tools".
bool isSameOrInside(const QString &a, const QString &b);

// Why a folder must never be replaced whatever it holds; nothing for a folder that may be.
std::optional<UpdateNote> unsafeFolder(const QString &path);

// Ok when the result's database folder may be replaced; otherwise InvalidArgument with the
// refusal as the run's outcome.
ExitCode checkTargetFolder(UpdateResult &result);
