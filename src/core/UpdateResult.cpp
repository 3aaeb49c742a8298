/*
 * Keeps message and outcome exclusive: storing either one clears the other.
 */
#include "UpdateResult.h"

#include "DisplayForms.h"

ExitCode UpdateResult::fail(ExitCode code, const QString &text)
{
    outcome = Outcome();
    // Control characters are masked, so a newline in text becomes '?'.
    message = printableText(text);
    return code;
}

ExitCode UpdateResult::fail(ExitCode code, const Outcome &ending)
{
    succeed(ending);
    return code;
}

void UpdateResult::succeed(const Outcome &ending)
{
    outcome = ending;
    message.clear();
}
