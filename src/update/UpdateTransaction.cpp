#include "UpdateTransaction.h"

ExitCode installUpdate(const UpdateOptions &, UpdateResult &result, bool, const CancelCheck &)
{
    return result.fail(ExitCode::DatabaseError,
                       QStringLiteral("Installing a database is not available in this build"));
}
