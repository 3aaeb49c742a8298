#include "UpdateResult.h"

ExitCode UpdateResult::fail(ExitCode code, const Outcome &ending)
{
    succeed(ending);
    return code;
}

void UpdateResult::succeed(const Outcome &ending)
{
    outcome = ending;
}
