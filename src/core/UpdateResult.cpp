#include "UpdateResult.h"

#include "DisplayForms.h"

ExitCode UpdateResult::fail(ExitCode code, const QString &text)
{
    message = printableText(text);
    return code;
}
