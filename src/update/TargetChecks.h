#pragma once

#include "core/ExitCode.h"

#include <QString>

struct UpdateResult;

// True when key a equals key b or lies below it; the separator is part of the test, so
// "/opt/toolsdb" is not inside "/opt/tools".
bool isSameOrInside(const QString &a, const QString &b);

// Why a folder must never be replaced whatever it holds, or an empty text.
QString unsafeFolderReason(const QString &path);

// Ok when the result's database folder may be replaced; otherwise InvalidArgument with the
// refusal stored as the message.
ExitCode checkTargetFolder(UpdateResult &result);
