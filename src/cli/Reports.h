#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.

#include "SuggestedCommand.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"
#include "update/UpdateResult.h"

#include <QString>

// The text report as it goes to the two streams.
struct TextReport
{
    QString standardOutput;
    QString standardError;
};

// suggested: the command that sentences advising one name (see SuggestedCommand).
TextReport composeTextReport(ExitCode code, const UpdateResult &result,
                             const UpdateOptions &options, bool quiet,
                             const SuggestedCommand &suggested = SuggestedCommand());
// The run a JSON report is of, its "operation".
enum class ReportedOperation { Check, Update, Rollback };

// "check", "update" or "rollback".
QString operationName(ReportedOperation operation);

QString composeJsonReport(ReportedOperation operation, ExitCode code, const UpdateResult &result,
                          const SuggestedCommand &suggested = SuggestedCommand());

// The labelled report for people: fields on standard output, then the outcome (an error on
// standard error).
void writeTextReport(ExitCode code, const UpdateResult &result, const UpdateOptions &options,
                     bool quiet, const SuggestedCommand &suggested);

// The JSON document for scripts, on standard output only.
void writeJsonReport(ReportedOperation operation, ExitCode code, const UpdateResult &result,
                     const SuggestedCommand &suggested);
