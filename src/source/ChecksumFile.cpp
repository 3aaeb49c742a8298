/*
 * Downloads a checksum file into memory and sorts the result in a fixed order: cancelled, not
 * published, failed, and only then parsed for its MD5.
 */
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

ChecksumLookup fetchChecksum(const FetchSettings &settings, const QString &address, bool required,
                             const CancelCheck &cancelCheck)
{
    const FetchResult fetched = fetchUrl(settings, address, ChecksumCap, cancelCheck);
    if (fetched.code == ExitCode::Cancelled)
        return { ExitCode::Cancelled, fetched.outcome(), QString() };
    // Tested before the general failure below, because the fetcher reports a 404 as NetworkError
    // too. This holds even when required is true.
    if (isNotPublished(fetched.httpStatus))
        return ChecksumLookup();
    // The fetcher's code is kept: a body past the cap ends as VerificationFailed, a lost
    // connection as NetworkError.
    if (fetched.code != ExitCode::Ok)
        return { fetched.code,
                 causedBy(sourceOutcome(SourceFault::ChecksumUnreadable), fetched.outcome()),
                 QString() };
    ChecksumLookup lookup;
    lookup.md5 = parseMd5Text(fetched.body);
    if (required && lookup.md5.isEmpty()) {
        lookup.code = ExitCode::VerificationFailed;
        lookup.outcome = sourceOutcome(SourceFault::NoMd5Checksum, { displayAddress(address) });
    }
    return lookup;
}
