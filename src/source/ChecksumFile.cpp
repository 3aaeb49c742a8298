#include "ChecksumFile.h"

#include "HttpFetcher.h"
#include "core/DisplayForms.h"
#include "core/Md5Text.h"

namespace {

// A companion file is small; anything larger is not one.
const qint64 ChecksumCap = 1024 * 1024;

// Statuses that mean "no sum is published here" rather than a failure.
bool isNotPublished(int httpStatus)
{
    return httpStatus == 401 || httpStatus == 403 || httpStatus == 404;
}

} // namespace

ExitCode fetchChecksum(const FetchSettings &settings, UpdateResult &result, const QString &address,
                       bool required, const CancelCheck &cancelCheck)
{
    const FetchResult fetched = fetchUrl(settings, address, ChecksumCap, cancelCheck);
    if (fetched.code == ExitCode::Cancelled)
        return result.fail(ExitCode::Cancelled, fetched.outcome());
    if (isNotPublished(fetched.httpStatus))
        return ExitCode::Ok;
    if (fetched.code != ExitCode::Ok)
        return result.fail(
            fetched.code,
            causedBy(sourceOutcome(SourceFault::ChecksumUnreadable), fetched.outcome()));
    result.remoteMd5 = parseMd5Text(fetched.body);
    if (required && result.remoteMd5.isEmpty())
        return result.fail(ExitCode::VerificationFailed,
                           sourceOutcome(SourceFault::NoMd5Checksum, { displayAddress(address) }));
    return ExitCode::Ok;
}
