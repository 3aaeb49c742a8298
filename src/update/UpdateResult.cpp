/*
 * Stores how a run ended; failing also returns the code unchanged.
 */
#include "UpdateResult.h"

ExitCode UpdateResult::fail(ExitCode code, const Outcome &outcome)
{
    succeed(outcome);
    return code;
}

void UpdateResult::succeed(const Outcome &outcome)
{
    ending.outcome = outcome;
}
