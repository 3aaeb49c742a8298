#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.
// The sentences for outcomes that the layers below return as values.

#include "SuggestedCommand.h"
#include "core/Outcome.h"
#include "core/Progress.h"
#include "update/UpdateResult.h"

#include <QString>

// The sentence for an outcome; empty for none.
QString outcomeText(const Outcome &outcome);

// The sentence that ends the report of a run: its outcome worded, control characters masked. A
// sentence that advises a command names the suggested one.
QString runMessage(const UpdateResult &result,
                   const SuggestedCommand &suggested = SuggestedCommand());

// The line that says where and why the run failed, beyond its message (without the program's
// name before it); empty when there is nothing more to say.
QString failureDetailText(const UpdateResult &result);

// The request log's line for one request, without the program's name before it:
// "GET https://example.org/db.zip (direct): HTTP 200, 512 bytes, 40 ms".
QString requestLogLine(const RequestRecord &record);

// The request log's line for a transfer that starts again after a wait.
QString retryLogLine(qint64 waitMs);
