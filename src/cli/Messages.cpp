/*
 * Turns coded results into the English text that people read. An Outcome carries a domain, a
 * number and a list of details; ownText picks the enum by the domain, an overload of sentence
 * gives the pattern, and filledIn puts the details into it. outcomeText then appends the causes,
 * one after another. The public functions at the end build the run's message, the failure detail
 * and the request log lines on top of that. No state is kept, but the number and order of the
 * details must match each pattern.
 */
#include "Messages.h"

#include "config/ConfigFaults.h"
#include "config/LenientIniReader.h"
#include "core/DisplayForms.h"
#include "platform/SystemError.h"
#include "source/SignatureFaults.h"
#include "source/SourceFaults.h"
#include "update/ArchiveSignature.h"
#include "update/UpdateNote.h"
#include "zip/ZipFaults.h"

#include <QMetaEnum>

namespace {

// One sentence for each value of each enum: the compiler refuses a value without a case, so no
// outcome goes without its sentence. "%1", "%2", ... stand for the outcome's details in order.

// Why an archive could not be unpacked.
const char *sentence(ZipFault fault)
{
    // These sentences end with a full stop, apart from the one for a cancelled run, unlike those
    // of the other enums. They therefore read best at the end of a chain of causes, where nothing
    // follows them.
    switch (fault) {
    case ZipFault::CannotOpenArchive:
        return "Cannot open the database archive.";
    case ZipFault::ArchiveSizeOutOfBounds:
        // One fault covers three cases, and the limit is written into the sentence as text. If the
        // limit that the reader enforces changes, this number has to be changed by hand.
        return "Database archive is empty, truncated, or exceeds 256 MiB.";
    case ZipFault::CannotReadRecord:
        return "Cannot read a complete ZIP record.";
    case ZipFault::TruncatedOrInvalidRecord:
        return "Truncated or invalid ZIP record.";
    case ZipFault::MissingCentralDirectory:
        return "ZIP central directory is missing.";
    case ZipFault::CentralDirectoryOutOfBounds:
        return "ZIP central directory has invalid bounds or too many members.";
    case ZipFault::SplitArchive:
        return "Split ZIP archives are not supported.";
    case ZipFault::SplitZip64Archive:
        return "Split ZIP64 archives are not supported.";
    case ZipFault::MissingZip64Directory:
        return "ZIP64 central directory is missing.";
    case ZipFault::InvalidZip64Directory:
        return "Invalid ZIP64 central directory.";
    case ZipFault::InconsistentZip64Directory:
        return "Inconsistent ZIP64 central directory.";
    case ZipFault::CentralDirectorySizeMismatch:
        return "ZIP central directory size does not match its members.";
    case ZipFault::OverlappingRecords:
        return "ZIP member records overlap.";
    case ZipFault::TruncatedCentralMember:
        return "Truncated ZIP central directory member.";
    case ZipFault::InvalidCentralMember:
        return "Invalid ZIP central directory member.";
    case ZipFault::TruncatedExtraField:
        return "Truncated ZIP extra field.";
    case ZipFault::DuplicateZip64Extra:
        return "Duplicate ZIP64 extra field.";
    case ZipFault::MissingZip64SizeOrOffset:
        return "Missing ZIP64 size or offset.";
    case ZipFault::MissingZip64DiskNumber:
        return "Missing ZIP64 disk number.";
    case ZipFault::SplitMember:
        return "Split ZIP members are not supported.";
    case ZipFault::InvalidMemberName:
        return "Invalid ZIP member name.";
    case ZipFault::InvalidUtf8MemberName:
        return "Invalid UTF-8 ZIP member name.";
    case ZipFault::InvalidLocalHeaderOffset:
        return "Invalid ZIP local header offset.";
    case ZipFault::TruncatedLocalHeader:
        return "Truncated ZIP local header.";
    case ZipFault::LocalHeaderMismatch:
        return "ZIP local and central headers disagree.";
    case ZipFault::LocalNameMismatch:
        return "ZIP local and central names disagree.";
    case ZipFault::LocalSizesMismatch:
        return "ZIP local and central sizes or checksums disagree.";
    case ZipFault::TruncatedMemberData:
        return "Truncated ZIP member data.";
    case ZipFault::TruncatedDataDescriptor:
        return "Truncated ZIP data descriptor.";
    case ZipFault::DataDescriptorMismatch:
        return "ZIP data descriptor disagrees with its directory.";
    case ZipFault::UnsupportedCompression:
        return "Unsupported ZIP compression method.";
    case ZipFault::CannotInitializeInflate:
        return "Cannot initialize ZIP decompression.";
    case ZipFault::CannotReadMemberData:
        return "Cannot read ZIP member data.";
    case ZipFault::InvalidDeflatedData:
        return "Invalid or truncated deflated ZIP member.";
    case ZipFault::MemberExpandsBeyondSize:
        return "ZIP member expands beyond its declared size.";
    case ZipFault::SizeOrChecksumMismatch:
        return "ZIP member size or checksum verification failed.";
    case ZipFault::NoDatabaseFolder:
        return "The archive does not contain a db directory.";
    case ZipFault::MemberPathTooLong:
        return "Database member path is too long.";
    case ZipFault::InvalidMemberPath:
        return "Invalid database member path.";
    case ZipFault::UnsafeMemberPath:
        return "Unsafe database member path.";
    case ZipFault::DeviceName:
        return "Database archive contains a device name.";
    case ZipFault::ConflictingMemberPaths:
        return "Database archive has duplicate or conflicting member paths.";
    case ZipFault::DuplicateFolderEntries:
        return "Database archive has duplicate directory entries.";
    case ZipFault::LinkOrDevice:
        return "Database archive contains a link, device, or conflicting file type.";
    case ZipFault::EncryptedOrUnsupportedMember:
        return "Encrypted or unsupported ZIP database member.";
    case ZipFault::ExceedsExtractionLimits:
        return "Database archive exceeds the extraction size limits.";
    case ZipFault::InvalidFolderOrStoredSize:
        return "Invalid ZIP directory or stored member size.";
    case ZipFault::NoSignatures:
        return "The staged database contains no usable signatures.";
    case ZipFault::UnsafeStagingFolder:
        return "Unsafe database staging directory.";
    case ZipFault::CannotCreateStagingFolder:
        return "Cannot create the database staging directory.";
    case ZipFault::StagingFolderNotEmpty:
        return "Database staging directory is not empty.";
    case ZipFault::CannotCreateStagedDatabase:
        return "Cannot create the staged database.";
    case ZipFault::UnsafeStagedFolder:
        return "Unsafe staged database directory.";
    case ZipFault::CannotCreateStagedFolder:
        return "Cannot create a staged database directory.";
    case ZipFault::CannotCreateStagedFile:
        return "Cannot create a staged database file.";
    case ZipFault::WouldOverwriteStagedFile:
        return "Database archive would overwrite a staged file.";
    case ZipFault::CannotWriteStagedDatabase:
        return "Cannot write the staged database.";
    case ZipFault::CannotFinishStagedFile:
        return "Cannot finish writing a staged database file.";
    // The source, signature and update enums use this same word, so a cancelled run reads alike
    // whichever step noticed the cancellation.
    case ZipFault::Cancelled:
        return "Cancelled";
    case ZipFault::None: // no fault: no sentence
        break;
    }
    // Reached for None and for a number that matches no enumerator, since the code arrives as a
    // plain int. sentenceText turns the null pointer into an empty string.
    return nullptr;
}

// Why the settings could not be used.
const char *sentence(ConfigFault fault)
{
    switch (fault) {
    case ConfigFault::SettingsFileNotFound:
        return "Settings file not found: %1";
    case ConfigFault::SettingsUnreadable:
        return "Cannot read the settings in %1";
    case ConfigFault::RetryForNotANumber:
        // The same words as the command line's own errors for these options in CommandLine.cpp,
        // with the name left open as a detail. A change of wording belongs in both places, or the
        // same mistake is described in two ways.
        return "%1 requires seconds as an unsigned integer";
    case ConfigFault::MinAgeNotADuration:
        return "%1 requires a duration such as 3600, 90m, 12h or 2d";
    case ConfigFault::TestTimeoutNotANumber:
        return "%1 requires seconds as an unsigned integer";
    case ConfigFault::CommandFromUntrustedSettings:
        // Needs three details: what names the command, the path through which others can change
        // it, and the reason in brackets. The log's refusal below takes them in the same order.
        return "Refusing to run the command of %1: others can change it through %2 (%3)";
    case ConfigFault::LogFromUntrustedSettings:
        return "Refusing to write the log of %1: others can change it through %2 (%3)";
    }
    return nullptr;
}

// What a check, an update transaction or a swap found or how it ended.
const char *sentence(UpdateNote fault)
{
    // The parameter is called fault, but the enum also holds good endings and progress notes, so a
    // sentence from here does not by itself mean that the run failed.
    switch (fault) {
    case UpdateNote::UpToDate:
        return "The database is up to date";
    case UpdateNote::UpdateAvailable:
        return "An update is available";
    case UpdateNote::NotYetDue:
        // The details are the publication time, the time from which the update is installed, and
        // the minimum age, all as finished text. Nothing is calculated here.
        return "An update is available but not yet due: published at %1, it is installed from %2 "
               "on (minimum age %3)";
    // Without a publication time there is nothing to measure the age from, so the update waits
    // instead of counting as old enough. Only the minimum age is left to name.
    case UpdateNote::PublicationTimeUnknown:
        return "An update is available but not yet due: the server does not say when it was "
               "published, so its age cannot reach the minimum of %1";
    case UpdateNote::Installed:
        // The signature count comes first and the folder second. The other sentences about an
        // installed or restored database keep this order, so the same two details fit each of
        // them.
        return "Installed %1 signatures in %2";
    case UpdateNote::InstalledToUserFolder:
        return "Installed %1 signatures in %2 (the default database folder is read-only)";
    case UpdateNote::ArchiveRebuilt:
        return "archive rebuilt from the kept one: fetched %1 of %2 bytes in %3 requests";
    case UpdateNote::WholeArchiveChosen:
        return "downloading the whole archive";
    case UpdateNote::WholeArchiveTaken:
        return "taking the whole archive the server sent";
    case UpdateNote::AskingPastCaches:
        return "the archive does not match the release; asking the server past the caches";
    case UpdateNote::FilesReused:
        return "%1 files of the installed database reused";
    case UpdateNote::CacheNotUsed:
        return "cache not used";
    case UpdateNote::HeldBack:
        // The detail is the command to type, which depends on how this run was started. runMessage
        // puts it in, replacing whatever details the outcome brought along.
        return "The published archive is held back: it was rolled back, and only %1 installs it "
               "again";
    case UpdateNote::RolledBack:
        return "Rolled back to the previous database: %1 signatures in %2; the archive %3 is "
               "held back";
    case UpdateNote::NothingToRollBackTo:
        return "There is no previous database to roll back to in %1";
    case UpdateNote::NoPreviousArchive:
        return "There is no previous database to roll back to: its archive is no longer in the "
               "cache";
    case UpdateNote::TestFailed:
        return "The new database failed its test: %1";
    case UpdateNote::TestChangedDatabase:
        return "The new database failed its test: the test changed %1";
    case UpdateNote::TestOutput:
        return "test: %1";
    case UpdateNote::NoticeFailed:
        return "The command after the update failed: %1";
    case UpdateNote::InstalledWithoutRecord:
        // The new database is in place here and only the record beside it is missing. The sentence
        // says what follows from that, so that a repeated offer of the same update does not look
        // like a failed installation.
        return "Installed %1 signatures in %2, but could not write kiv-update.ini; the next check "
               "will "
               "offer the update again";
    case UpdateNote::FolderUnresolvable:
        return "Refusing to replace %1: it cannot be resolved";
    case UpdateNote::FolderIsDriveRoot:
        return "Refusing to replace %1: it is the root of a drive";
    case UpdateNote::FolderIsHome:
        return "Refusing to replace %1: it is the home folder";
    case UpdateNote::FolderHoldsProgram:
        return "Refusing to replace %1: it holds this program";
    case UpdateNote::FolderHoldsCurrentFolder:
        return "Refusing to replace %1: it holds the current folder";
    case UpdateNote::FolderIsExtraDatabase:
        return "Refusing to replace %1: no longer uses the extra database; -D names the main "
               "database "
               "folder (db)";
    case UpdateNote::FolderIsFile:
        return "%1 is a file; only a database folder can be updated";
    case UpdateNote::FolderIsNoDatabase:
        return "Refusing to replace %1: it does not look like a signature database";
    case UpdateNote::OwnersDiffer:
        // Takes four details in two pairs, each a path followed by its owner. Swapping the pairs
        // would still give a readable sentence, but one that names the wrong folder as the place
        // of work.
        return "Refusing to work as root in %1: it belongs to %2, but %3 belongs to %4";
    case UpdateNote::CannotActAsOwner:
        return "Cannot act as %1, who owns %2";
    case UpdateNote::ReadOnlyWithoutUserFolder:
        return "The installed database is read-only and there is no per-user folder for an update";
    case UpdateNote::ParentChangeableByOthers:
        return "Refusing to work as root in %1, which another user can change";
    case UpdateNote::NotEnoughSpace:
        // The unit stands in the pattern, so the numbers must arrive already converted to
        // megabytes. The details "/srv", "512" and "80" give "Not enough free space in /srv: 512
        // MB needed, 80 MB free".
        return "Not enough free space in %1: %2 MB needed, %3 MB free";
    case UpdateNote::CannotWriteFolder:
        return "Cannot write to the database folder %1";
    case UpdateNote::CannotWriteParentFolder:
        return "Cannot write to %1, the folder that holds the database";
    case UpdateNote::Busy:
        return "Another database update is running in %1";
    case UpdateNote::CannotLock:
        return "Cannot lock %1";
    case UpdateNote::ArchiveTooLarge:
        return "The archive exceeds the permitted size";
    case UpdateNote::CannotWriteDownload:
        return "Cannot write the downloaded database";
    case UpdateNote::SizeMismatch:
        return "The downloaded size does not match the release";
    case UpdateNote::Md5Mismatch:
        // The published checksum comes first and the calculated one second, here and for SHA-256.
        // Nothing would reveal a swap, because both are plain hex text.
        return "MD5 mismatch: expected %1, got %2";
    case UpdateNote::Sha256Mismatch:
        return "SHA-256 mismatch: expected %1, got %2";
    case UpdateNote::NoUsableDatabase:
        return "The archive does not contain a usable database";
    case UpdateNote::Cancelled:
        return "Cancelled";
    case UpdateNote::NoKeptArchive:
        return "No copy of the installed archive is kept";
    case UpdateNote::NoPublishedChecksum:
        return "The release publishes no checksum that a rebuilt archive could be verified by";
    case UpdateNote::UnlistableArchive:
        return "The new archive's central directory cannot be read";
    case UpdateNote::DirectoryTooLarge:
        return "The archive's central directory is too large to compare";
    case UpdateNote::MostlyChanged:
        return "More than half of the archive changed";
    case UpdateNote::ArchiveChangedMidway:
        return "The archive changed between two requests (%1, then %2)";
    case UpdateNote::RebuiltArchiveDiffers:
        return "The rebuilt archive does not match the published size and checksums";
    case UpdateNote::CannotReadArchive:
        return "Cannot read the archive %1";
    case UpdateNote::NotAZipArchive:
        return "%1 is not a ZIP archive";
    case UpdateNote::CannotReadChecksum:
        return "Cannot read the checksum %1";
    case UpdateNote::ChecksumFileWithoutMd5:
        return "%1 does not hold an MD5 checksum";
    case UpdateNote::CannotRecordReplacement:
        return "Cannot record the database replacement";
    case UpdateNote::CannotFlush:
        return "Cannot write the new database to the disk";
    case UpdateNote::CannotReplace:
        return "Cannot replace %1; close programs that use it and try again";
    case UpdateNote::CannotReplaceFolder:
        // Has no advice after the folder, unlike the sentence above, so a system error can follow
        // as the cause: "Cannot replace /srv/db: read-only file system".
        return "Cannot replace %1";
    case UpdateNote::CannotMoveIn:
        return "Cannot move the new database to %1";
    case UpdateNote::CacheFolderNamed:
        return "cache folder: %1";
    case UpdateNote::NoCacheFolder:
        return "no cache folder: nothing is kept between runs";
    case UpdateNote::CacheFolderNotAFolder:
        return "The cache folder %1 is a link or not a folder";
    case UpdateNote::CacheFolderOfAnotherUser:
        return "The cache folder %1 belongs to another user";
    case UpdateNote::CacheFolderOpenToOthers:
        return "Other users may write to the cache folder %1";
    case UpdateNote::CacheFolderUnavailable:
        return "The cache folder %1 cannot be opened or made";
    }
    return nullptr;
}

// Why a transfer, the release lookup or the checksum ended early.
const char *sentence(SourceFault fault)
{
    switch (fault) {
    case SourceFault::Cancelled:
        return "Cancelled";
    case SourceFault::NotHttpAddress:
        return "Not an http or https address: %1";
    case SourceFault::Unreachable:
        return "Cannot reach the update server";
    case SourceFault::BrokeOff:
        // Used when the full length is known. The next value exists because a missing detail is
        // filled in as nothing, and this pattern would then read "after 500 of  bytes".
        return "The download broke off after %1 of %2 bytes";
    case SourceFault::BrokeOffWithoutLength:
        return "The download broke off after %1 bytes";
    case SourceFault::HttpStatus:
        return "The update server returned HTTP %1";
    case SourceFault::TimedOut:
        return "The update server timed out";
    case SourceFault::InsecureRedirect:
        return "Refusing an insecure download redirect";
    case SourceFault::TooManyRedirects:
        return "Too many download redirects";
    case SourceFault::EncodedReply:
        return "The update server sent an encoded reply (Content-Encoding: %1)";
    case SourceFault::TooLarge:
        return "The download exceeds the permitted size";
    case SourceFault::CannotWriteDownload:
        return "Cannot write the downloaded database";
    case SourceFault::RangeIgnored:
        return "The update server answered a range request with HTTP %1";
    case SourceFault::RangeMismatch:
        return "The update server sent other bytes than asked for (%1)";
    case SourceFault::RangeMultipart:
        return "The update server answered a range request with a multipart answer (%1)";
    case SourceFault::TokenUnsendable:
        return "%1 holds characters a header cannot carry";
    case SourceFault::TokenRefused:
        return "The update server refused the API token (HTTP 401)";
    case SourceFault::ProxySchemeUnspoken:
        // The first detail says where the proxy was set and the second is the scheme found there.
        // The supported schemes are listed as text and must follow what the transfer code accepts.
        return "The proxy in %1 has a scheme kiv-update does not speak: %2 (it speaks http and "
               "socks5)";
    case SourceFault::NoSuchAsset:
        return "The release %1 has no %2";
    case SourceFault::InsecureAddress:
        return "Refusing an insecure download address";
    case SourceFault::UnreadableRelease:
        return "Cannot read the release";
    case SourceFault::ChecksumUnreadable:
        return "Cannot read the checksum";
    case SourceFault::NoMd5Checksum:
        // Word for word the sentence that UpdateNote::ChecksumFileWithoutMd5 has, so a checksum
        // from the server and one from a local file are refused in the same terms.
        return "%1 does not hold an MD5 checksum";
    case SourceFault::None: // no fault: no sentence
        break;
    }
    return nullptr;
}

// Why the archive's signature was not accepted. The key's origin (%2) is worded on its own.
const char *sentence(SignatureFault fault)
{
    // In the seven faults about the key itself, the second detail is the name of a PublicKeyOrigin
    // value, not text for a reader. signatureFaultText must replace it before the pattern is
    // filled in.
    switch (fault) {
    case SignatureFault::KeyFileMissing:
        return "Not a minisign public key or key file: %1 (from %2): no such file";
    case SignatureFault::KeyPathNotAFile:
        return "Not a minisign public key or key file: %1 (from %2): not a file";
    case SignatureFault::KeyFileUnreadable:
        return "Not a minisign public key or key file: %1 (from %2): cannot be read";
    case SignatureFault::NotAKeyFile:
        return "Not a minisign public key file: %1 (from %2)";
    case SignatureFault::KeyLineLength:
        // The third detail is the length that was found: a line with one character missing ends in
        // "a key line has 56 characters, this one 55".
        return "Neither a minisign public key line nor a readable file: %1 (from %2): a key line "
               "has 56 characters, this one %3";
    case SignatureFault::KeyLineEncoding:
        return "Neither a minisign public key line nor a readable file: %1 (from %2): the key "
               "line is not valid base64";
    case SignatureFault::KeyLineAlgorithm:
        return "Neither a minisign public key line nor a readable file: %1 (from %2): the key "
               "line does not hold an Ed25519 key";
    case SignatureFault::NoSignatureAt:
        return "The release is not signed: no signature at %1";
    case SignatureFault::NoSignatureAsset:
        return "The release is not signed: it has no asset %1";
    case SignatureFault::NoSignatureFile:
        return "The release is not signed: no signature file %1";
    case SignatureFault::CannotReadSignatureFile:
        return "Cannot read the signature %1";
    case SignatureFault::SignatureUnreadable:
        return "Cannot read the signature";
    case SignatureFault::OtherKey:
        // Here the second detail is a key id and not an origin, which is why isKeyFault leaves
        // this value out.
        return "The archive is signed by another key: key id %1, but the public key's id is %2";
    case SignatureFault::InvalidSignature:
        return "The archive signature is not valid";
    case SignatureFault::ArchiveUnreadable:
        return "Cannot read the downloaded database";
    case SignatureFault::Cancelled:
        return "Cancelled";
    case SignatureFault::None: // no fault: no sentence
        break;
    }
    return nullptr;
}

// What a request ran into, in a few words.
const char *sentence(RequestNote fault)
{
    // These are kept short because requestLogLine puts them in the middle of a line, between the
    // route and the byte count. RequestFailure below has the longer forms, which name the host and
    // the request.
    switch (fault) {
    case RequestNote::HttpStatus:
        return "HTTP %1";
    case RequestNote::ConnectionRefused:
        return "Connection refused";
    case RequestNote::ClosedByServer:
        return "Connection closed by the server";
    case RequestNote::HostNotFound:
        return "Host not found";
    case RequestNote::TimedOut:
        return "Timed out";
    case RequestNote::TlsHandshakeFailed:
        return "TLS handshake failed";
    case RequestNote::NetworkUnavailable:
        return "Network unavailable";
    case RequestNote::ProxyRefused:
        return "Proxy refused the connection";
    case RequestNote::ProxyClosed:
        return "Proxy closed the connection";
    case RequestNote::ProxyNotFound:
        return "Proxy not found";
    case RequestNote::ProxyTimedOut:
        return "Proxy timed out";
    case RequestNote::ProxyAuthenticationRequired:
        return "Proxy requires authentication";
    case RequestNote::OtherNetworkError:
        return "Network error %1";
    case RequestNote::None: // no fault: no sentence
        break;
    }
    return nullptr;
}

// Where and why the request that ended a transfer failed: "%1" is the host and port it went to
// (the proxy's for a proxy's failure), "%2 %3" the request, "%4" what some name more.
const char *sentence(RequestFailure failure)
{
    // The numbers give a detail's place in the list, not its place in the sentence. The list
    // "host:443", "GET", "/db.zip", "404" fills the HttpStatus pattern as "host:443: HTTP 404 (GET
    // /db.zip)", with the fourth detail ahead of the second.
    switch (failure) {
    case RequestFailure::Answered:
        return "%1 (%2 %3)";
    case RequestFailure::HttpStatus:
        return "%1: HTTP %4 (%2 %3)";
    case RequestFailure::HostNotFound:
        return "%1: name lookup failed for %4 (%2 %3)";
    case RequestFailure::ConnectionRefused:
        return "%1: connection refused (%2 %3)";
    case RequestFailure::ConnectionTimedOut:
        return "%1: connection timed out (%2 %3)";
    case RequestFailure::NoData:
        // The fourth detail is a plain number of milliseconds, as the unit stands in the pattern.
        // The patterns that do not mention a fourth detail simply ignore one that is passed.
        return "%1: no data for %4 ms (%2 %3)";
    case RequestFailure::ConnectionClosed:
        return "%1: connection closed (%2 %3)";
    case RequestFailure::TlsUntrusted:
        return "%1: TLS: certificate not trusted (%2 %3)";
    case RequestFailure::TlsHostnameMismatch:
        return "%1: TLS: hostname mismatch (%2 %3)";
    case RequestFailure::TlsExpired:
        return "%1: TLS: certificate expired (%2 %3)";
    case RequestFailure::TlsNotYetValid:
        return "%1: TLS: certificate not yet valid (%2 %3)";
    case RequestFailure::TlsHandshakeFailed:
        return "%1: TLS: handshake failed (%2 %3)";
    case RequestFailure::NetworkUnavailable:
        return "%1: network unavailable (%2 %3)";
    case RequestFailure::ProxyRefused:
        // The leading word shows that the address is the proxy's. Without it, a refusal by the
        // proxy would read like one by the update server.
        return "proxy %1: connection refused (%2 %3)";
    case RequestFailure::ProxyNotFound:
        return "proxy %1: name lookup failed for %4 (%2 %3)";
    case RequestFailure::ProxyClosed:
        return "proxy %1: connection closed (%2 %3)";
    case RequestFailure::ProxyTimedOut:
        return "proxy %1: timed out (%2 %3)";
    case RequestFailure::ProxyAuthenticationRequired:
        return "proxy %1: authentication required (%2 %3)";
    case RequestFailure::ProxyNetworkError:
        return "proxy %1: network error %4 (%2 %3)";
    case RequestFailure::OtherNetworkError:
        return "%1: network error %4 (%2 %3)";
    case RequestFailure::None: // no failure: no sentence
        break;
    }
    return nullptr;
}

// Why the system refused a change on the disk, as the end of a sentence that names the folder.
const char *sentence(SystemError error)
{
    // These start in lower case because outcomeText places them after a colon, behind the sentence
    // that names the folder.
    switch (error) {
    case SystemError::NotPermitted:
        // An immutable folder refuses changes even to root, so checking the permissions alone
        // would not explain the refusal. The hint therefore names the command that shows the flag.
        return "operation not permitted (the folder may be immutable: lsattr -d shows an i)";
    case SystemError::AccessDenied:
        return "permission denied";
    case SystemError::Busy:
        // A folder that is a mount point cannot be renamed or removed while it is mounted, so
        // trying again does not help. That is why the sentence offers two ways around it.
        return "busy: a mount point cannot be replaced; replace what it holds, or mount the file "
               "system elsewhere";
    case SystemError::ReadOnlyFileSystem:
        return "read-only file system";
    case SystemError::NoSpace:
        return "no space left on the device";
    case SystemError::Other:
        // The whole sentence is the detail, for errors without wording of their own here. If the
        // detail is missing, the text is empty.
        return "%1";
    case SystemError::None: // no error: no sentence
        break;
    }
    return nullptr;
}

// The pattern with each "%n" replaced by the n-th detail, in one pass, so that a detail that
// holds "%2" itself (an encoded address) stays as it is.
QString filledIn(const char *pattern, const QStringList &details)
{
    // Patterns are read as Latin-1, so a character beyond that set in a sentence above would come
    // out garbled. The details are already QString and may hold any character.
    const QString text = QString::fromLatin1(pattern);
    QString filled;
    for (int i = 0; i < text.size(); ++i) {
        // The digit after the current character, or -1 at the end of the text or when no digit
        // follows. Just one digit is read, so a pattern can address nine details at most, and
        // "%10" means the first detail followed by a zero.
        const int number = i + 1 < text.size() ? text.at(i + 1).digitValue() : -1;
        if (text.at(i) == QLatin1Char('%') && number >= 1) {
            // The detail goes straight to the result and is never scanned again. value() gives an
            // empty string for a number beyond the list, so a missing detail leaves a gap instead
            // of reading out of range.
            filled += details.value(number - 1);
            // Skips the digit as well as the percent sign; otherwise "%1" would leave a stray 1
            // behind the detail.
            ++i;
        } else {
            // Also takes a percent sign that has no digit from 1 to 9 after it, so "100 %" and
            // "%0" come out unchanged.
            filled += text.at(i);
        }
    }
    return filled;
}

// The template argument turns the bare number back into its enum, and that type selects the
// overload of sentence. The same number means something else in each enum, so the caller has to
// name the one that belongs to the outcome's domain.
template<typename Fault> QString sentenceText(int code, const QStringList &details)
{
    const char *pattern = sentence(Fault(code));
    // A value without a sentence, such as None, gives an empty string, which callers can test for
    // with isEmpty.
    return pattern ? filledIn(pattern, details) : QString();
}

// A refused key names where it was given. The origin travels by its name rather than as words,
// so that the command line and a settings file are worded here alone.
QString keyOriginText(const QString &originName)
{
    // The lookup by name clears this flag when the name is not one of the enum's, and then Either
    // is used. An unreadable origin thus names both places where a key can be given, rather than
    // claiming one of them.
    bool known = false;
    const int origin = QMetaEnum::fromType<PublicKeyOrigin>().keyToValue(
        originName.toLatin1().constData(), &known);
    const QString option = QStringLiteral("--public-key");
    const QString settingsKey = QStringLiteral("the settings key ") + PublicKeyKey;
    // Either leaves the switch and reaches the last line, which joins both names with "or".
    switch (PublicKeyOrigin(known ? origin : int(PublicKeyOrigin::Either))) {
    case PublicKeyOrigin::CommandLine:
        return option;
    case PublicKeyOrigin::Settings:
        return settingsKey;
    case PublicKeyOrigin::Either:
        break;
    }
    return option + QStringLiteral(" or ") + settingsKey;
}

// Lists the faults whose second detail is an origin name. OtherKey also has a second detail, and
// without this test its key id would be replaced by words about the option and the settings key.
bool isKeyFault(SignatureFault fault)
{
    switch (fault) {
    case SignatureFault::KeyFileMissing:
    case SignatureFault::KeyPathNotAFile:
    case SignatureFault::KeyFileUnreadable:
    case SignatureFault::NotAKeyFile:
    case SignatureFault::KeyLineLength:
    case SignatureFault::KeyLineEncoding:
    case SignatureFault::KeyLineAlgorithm:
        return true;
    // Unlike the switches over sentences, this one has a default, so the compiler does not point
    // out a new key fault. One that is not added above would show the bare enum name to the user.
    default:
        return false;
    }
}

// Takes the list by value because one entry is rewritten; the outcome that it came from stays as
// it was.
QString signatureFaultText(int code, QStringList details)
{
    // The size is tested because writing to index 1 of a shorter list would be out of range. A key
    // fault that arrives with the key alone keeps its list and gets a gap where the origin
    // belongs.
    if (isKeyFault(SignatureFault(code)) && details.size() > 1)
        details[1] = keyOriginText(details.at(1));
    return sentenceText<SignatureFault>(code, details);
}

// The outcome's own sentence, without its cause.
QString ownText(const Outcome &outcome)
{
    // The code is only a number until the domain says which enum it belongs to. Signature is the
    // one domain with a step of its own, as its origin has to be put into words first. There is no
    // default, so a new domain needs its case here.
    switch (outcome.domain) {
    case OutcomeDomain::None:
        break;
    case OutcomeDomain::Zip:
        return sentenceText<ZipFault>(outcome.code, outcome.details);
    case OutcomeDomain::Source:
        return sentenceText<SourceFault>(outcome.code, outcome.details);
    case OutcomeDomain::Signature:
        return signatureFaultText(outcome.code, outcome.details);
    case OutcomeDomain::Request:
        return sentenceText<RequestNote>(outcome.code, outcome.details);
    case OutcomeDomain::RequestFailure:
        return sentenceText<RequestFailure>(outcome.code, outcome.details);
    case OutcomeDomain::System:
        return sentenceText<SystemError>(outcome.code, outcome.details);
    case OutcomeDomain::Config:
        return sentenceText<ConfigFault>(outcome.code, outcome.details);
    case OutcomeDomain::Update:
        return sentenceText<UpdateNote>(outcome.code, outcome.details);
    }
    return QString();
}

} // namespace

// Calls itself for the cause, which may have a cause in turn, and so builds one line from the
// outermost outcome to the innermost. FolderIsNoDatabase alone gives one sentence;
// CannotReplaceFolder caused by AccessDenied gives "Cannot replace /srv/db: permission denied".
// The chain must end, as there is no limit on its depth.
QString outcomeText(const Outcome &outcome)
{
    const QString text = ownText(outcome);
    if (!outcome.cause)
        return text;
    return text + QStringLiteral(": ") + outcomeText(*outcome.cause);
}

// Gives the sentence for how the run ended. The suggested command must come from what was typed,
// before the settings filled in the options, or the advice would repeat values that the user never
// gave.
QString runMessage(const UpdateResult &result, const SuggestedCommand &suggested)
{
    // A copy, because the details may be exchanged below while the result stays unchanged for the
    // other reports. The domain is compared before the code, since the number of HeldBack can
    // stand for something else in another enum.
    Outcome outcome = result.ending.outcome;
    // The update layer knows that only a forced run installs the archive, not how this run was
    // asked for.
    if (outcome.domain == OutcomeDomain::Update && UpdateNote(outcome.code) == UpdateNote::HeldBack)
        outcome.details = QStringList { suggested.command({ QStringLiteral("--force") }) };
    // Applied to the finished sentence rather than to the pattern, so the details pass through it
    // too: paths, server text and the causes.
    return printableText(outcomeText(outcome));
}

// Words the separate record of where and why a request failed, apart from the run's message.
// runOperation adds nothing when this text is empty, so it may be called for any result, a
// successful one included.
QString failureDetailText(const UpdateResult &result)
{
    return printableText(outcomeText(result.ending.failureDetail));
}

// Describes one request on one line, for example "HEAD address (direct): HTTP 200, 0 bytes, 35
// ms". No line feed is added, so the caller has to end the line.
QString requestLogLine(const RequestRecord &record)
{
    // Any method other than HEAD is written as GET, so a further method would need its own case
    // here to be logged correctly.
    const QString method
        = record.method == RequestMethod::Head ? QStringLiteral("HEAD") : QStringLiteral("GET");
    const QString route = record.proxy.isEmpty() ? QStringLiteral("direct")
                                                 : QStringLiteral("proxy ") + record.proxy;
    // A request can have an answer and a connection error as well, when the connection fails after
    // the status has arrived. Both are then shown, as in "HTTP 200, Connection closed by the
    // server".
    QString ending = outcomeText(record.ending);
    // The comma is added only when something stands before it, so a request that never got an
    // answer shows the connection error alone.
    if (!record.connectionError.isNone())
        ending += (ending.isEmpty() ? QString() : QStringLiteral(", "))
            + outcomeText(record.connectionError);
    // The range follows the address after a blank, which lets several partial requests for the
    // same archive be told apart in the log. A request for the whole file shows the address alone.
    const QString target = record.range.isEmpty()
        ? record.address
        : record.address + QLatin1Char(' ') + record.range;
    // In one pass: an address may hold "%2" itself (an encoded slash in a tag).
    return filledIn("%1 %2 (%3): %4, %5 bytes, %6 ms",
                    { method, target, route, ending, QString::number(record.bytes),
                      QString::number(record.elapsedMs) });
}

// Takes the wait that is about to begin, in milliseconds, and writes it as it is: 1500 gives
// "retrying in 1500 ms". Like requestLogLine, it leaves the line feed to the caller.
QString retryLogLine(qint64 waitMs)
{
    return QStringLiteral("retrying in %1 ms").arg(waitMs);
}
