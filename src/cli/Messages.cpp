#include "Messages.h"

#include "config/ConfigOutcome.h"
#include "config/LenientIniReader.h"
#include "core/DisplayForms.h"
#include "source/SignatureFaults.h"
#include "source/SourceFaults.h"
#include "update/ArchiveSignature.h"
#include "update/UpdateOutcome.h"
#include "zip/ZipFaults.h"

#include <QMetaEnum>

namespace {

// One sentence of a table. "%1", "%2", ... stand for the outcome's details in order.
template<typename Fault> struct FaultText
{
    Fault fault;
    const char *text;
};

// Why an archive could not be unpacked.
constexpr FaultText<ZipFault> ZipFaultTexts[] = {
    { ZipFault::CannotOpenArchive, "Cannot open the database archive." },
    { ZipFault::ArchiveSizeOutOfBounds,
      "Database archive is empty, truncated, or exceeds 256 MiB." },
    { ZipFault::CannotReadRecord, "Cannot read a complete ZIP record." },
    { ZipFault::TruncatedOrInvalidRecord, "Truncated or invalid ZIP record." },
    { ZipFault::MissingCentralDirectory, "ZIP central directory is missing." },
    { ZipFault::CentralDirectoryOutOfBounds,
      "ZIP central directory has invalid bounds or too many members." },
    { ZipFault::SplitArchive, "Split ZIP archives are not supported." },
    { ZipFault::SplitZip64Archive, "Split ZIP64 archives are not supported." },
    { ZipFault::MissingZip64Directory, "ZIP64 central directory is missing." },
    { ZipFault::InvalidZip64Directory, "Invalid ZIP64 central directory." },
    { ZipFault::InconsistentZip64Directory, "Inconsistent ZIP64 central directory." },
    { ZipFault::CentralDirectorySizeMismatch,
      "ZIP central directory size does not match its members." },
    { ZipFault::OverlappingRecords, "ZIP member records overlap." },
    { ZipFault::TruncatedCentralMember, "Truncated ZIP central directory member." },
    { ZipFault::InvalidCentralMember, "Invalid ZIP central directory member." },
    { ZipFault::TruncatedExtraField, "Truncated ZIP extra field." },
    { ZipFault::DuplicateZip64Extra, "Duplicate ZIP64 extra field." },
    { ZipFault::MissingZip64SizeOrOffset, "Missing ZIP64 size or offset." },
    { ZipFault::MissingZip64DiskNumber, "Missing ZIP64 disk number." },
    { ZipFault::SplitMember, "Split ZIP members are not supported." },
    { ZipFault::InvalidMemberName, "Invalid ZIP member name." },
    { ZipFault::InvalidUtf8MemberName, "Invalid UTF-8 ZIP member name." },
    { ZipFault::InvalidLocalHeaderOffset, "Invalid ZIP local header offset." },
    { ZipFault::TruncatedLocalHeader, "Truncated ZIP local header." },
    { ZipFault::LocalHeaderMismatch, "ZIP local and central headers disagree." },
    { ZipFault::LocalNameMismatch, "ZIP local and central names disagree." },
    { ZipFault::LocalSizesMismatch, "ZIP local and central sizes or checksums disagree." },
    { ZipFault::TruncatedMemberData, "Truncated ZIP member data." },
    { ZipFault::TruncatedDataDescriptor, "Truncated ZIP data descriptor." },
    { ZipFault::DataDescriptorMismatch, "ZIP data descriptor disagrees with its directory." },
    { ZipFault::UnsupportedCompression, "Unsupported ZIP compression method." },
    { ZipFault::CannotInitializeInflate, "Cannot initialize ZIP decompression." },
    { ZipFault::CannotReadMemberData, "Cannot read ZIP member data." },
    { ZipFault::InvalidDeflatedData, "Invalid or truncated deflated ZIP member." },
    { ZipFault::MemberExpandsBeyondSize, "ZIP member expands beyond its declared size." },
    { ZipFault::SizeOrChecksumMismatch, "ZIP member size or checksum verification failed." },
    { ZipFault::NoDatabaseFolder, "The archive does not contain a db directory." },
    { ZipFault::MemberPathTooLong, "Database member path is too long." },
    { ZipFault::InvalidMemberPath, "Invalid database member path." },
    { ZipFault::UnsafeMemberPath, "Unsafe database member path." },
    { ZipFault::DeviceName, "Database archive contains a device name." },
    { ZipFault::ConflictingMemberPaths,
      "Database archive has duplicate or conflicting member paths." },
    { ZipFault::DuplicateFolderEntries, "Database archive has duplicate directory entries." },
    { ZipFault::LinkOrDevice,
      "Database archive contains a link, device, or conflicting file type." },
    { ZipFault::EncryptedOrUnsupportedMember, "Encrypted or unsupported ZIP database member." },
    { ZipFault::ExceedsExtractionLimits, "Database archive exceeds the extraction size limits." },
    { ZipFault::InvalidFolderOrStoredSize, "Invalid ZIP directory or stored member size." },
    { ZipFault::NoSignatures, "The staged database contains no usable signatures." },
    { ZipFault::UnsafeStagingFolder, "Unsafe database staging directory." },
    { ZipFault::CannotCreateStagingFolder, "Cannot create the database staging directory." },
    { ZipFault::StagingFolderNotEmpty, "Database staging directory is not empty." },
    { ZipFault::CannotCreateStagedDatabase, "Cannot create the staged database." },
    { ZipFault::UnsafeStagedFolder, "Unsafe staged database directory." },
    { ZipFault::CannotCreateStagedFolder, "Cannot create a staged database directory." },
    { ZipFault::CannotCreateStagedFile, "Cannot create a staged database file." },
    { ZipFault::WouldOverwriteStagedFile, "Database archive would overwrite a staged file." },
    { ZipFault::CannotWriteStagedDatabase, "Cannot write the staged database." },
    { ZipFault::CannotFinishStagedFile, "Cannot finish writing a staged database file." },
    { ZipFault::Cancelled, "Cancelled" },
};

// Why the settings could not be used.
constexpr FaultText<ConfigOutcome> ConfigOutcomeTexts[] = {
    { ConfigOutcome::SettingsFileNotFound, "Settings file not found: %1" },
    { ConfigOutcome::SettingsUnreadable, "Cannot read the settings in %1" },
    { ConfigOutcome::RetryForNotANumber, "%1 requires seconds as an unsigned integer" },
};

// What a check, an update transaction or a swap found or how it ended.
constexpr FaultText<UpdateOutcome> UpdateOutcomeTexts[] = {
    { UpdateOutcome::UpToDate, "The database is up to date" },
    { UpdateOutcome::UpdateAvailable, "An update is available" },
    { UpdateOutcome::Installed, "Installed %1 signatures in %2" },
    { UpdateOutcome::InstalledToUserFolder,
      "Installed %1 signatures in %2 (the default database folder is read-only)" },
    { UpdateOutcome::InstalledWithoutRecord,
      "Installed %1 signatures in %2, but could not write kiv-update.ini; the next check will "
      "offer the update again" },
    { UpdateOutcome::FolderUnresolvable, "Refusing to replace %1: it cannot be resolved" },
    { UpdateOutcome::FolderIsDriveRoot, "Refusing to replace %1: it is the root of a drive" },
    { UpdateOutcome::FolderIsHome, "Refusing to replace %1: it is the home folder" },
    { UpdateOutcome::FolderHoldsProgram, "Refusing to replace %1: it holds this program" },
    { UpdateOutcome::FolderHoldsCurrentFolder,
      "Refusing to replace %1: it holds the current folder" },
    { UpdateOutcome::FolderIsExtraDatabase,
      "Refusing to replace %1: no longer uses the extra database; -D names the main database "
      "folder (db)" },
    { UpdateOutcome::FolderIsFile, "%1 is a file; only a database folder can be updated" },
    { UpdateOutcome::FolderIsNoDatabase,
      "Refusing to replace %1: it does not look like a signature database" },
    { UpdateOutcome::OwnersDiffer,
      "Refusing to work as root in %1: it belongs to %2, but %3 belongs to %4" },
    { UpdateOutcome::CannotActAsOwner, "Cannot act as %1, who owns %2" },
    { UpdateOutcome::ReadOnlyWithoutUserFolder,
      "The installed database is read-only and there is no per-user folder for an update" },
    { UpdateOutcome::ParentChangeableByOthers,
      "Refusing to work as root in %1, which another user can change" },
    { UpdateOutcome::NotEnoughSpace, "Not enough free space in %1: %2 MB needed, %3 MB free" },
    { UpdateOutcome::CannotWriteFolder, "Cannot write to the database folder %1" },
    { UpdateOutcome::Busy, "Another database update is running in %1" },
    { UpdateOutcome::CannotLock, "Cannot lock %1" },
    { UpdateOutcome::ArchiveTooLarge, "The archive exceeds the permitted size" },
    { UpdateOutcome::CannotWriteDownload, "Cannot write the downloaded database" },
    { UpdateOutcome::SizeMismatch, "The downloaded size does not match the release" },
    { UpdateOutcome::Md5Mismatch, "MD5 mismatch: expected %1, got %2" },
    { UpdateOutcome::Sha256Mismatch, "SHA-256 mismatch: expected %1, got %2" },
    { UpdateOutcome::NoUsableDatabase, "The archive does not contain a usable database" },
    { UpdateOutcome::Cancelled, "Cancelled" },
    { UpdateOutcome::NoKeptArchive, "No copy of the installed archive is kept" },
    { UpdateOutcome::NoPublishedChecksum,
      "The release publishes no checksum that a rebuilt archive could be verified by" },
    { UpdateOutcome::UnlistableArchive, "The new archive's central directory cannot be read" },
    { UpdateOutcome::DirectoryTooLarge, "The archive's central directory is too large to compare" },
    { UpdateOutcome::MostlyChanged, "More than half of the archive changed" },
    { UpdateOutcome::ArchiveChangedMidway,
      "The archive changed between two requests (%1, then %2)" },
    { UpdateOutcome::RebuiltArchiveDiffers,
      "The rebuilt archive does not match the published size and checksums" },
    { UpdateOutcome::CannotReadArchive, "Cannot read the archive %1" },
    { UpdateOutcome::CannotReadChecksum, "Cannot read the checksum %1" },
    { UpdateOutcome::ChecksumFileWithoutMd5, "%1 does not hold an MD5 checksum" },
    { UpdateOutcome::CannotRecordReplacement, "Cannot record the database replacement" },
    { UpdateOutcome::CannotFlush, "Cannot write the new database to the disk" },
    { UpdateOutcome::CannotReplace, "Cannot replace %1; close programs that use it and try again" },
    { UpdateOutcome::CannotMoveIn, "Cannot move the new database to %1" },
    { UpdateOutcome::CacheFolderNotAFolder, "The cache folder %1 is a link or not a folder" },
    { UpdateOutcome::CacheFolderOfAnotherUser, "The cache folder %1 belongs to another user" },
    { UpdateOutcome::CacheFolderOpenToOthers, "Other users may write to the cache folder %1" },
    { UpdateOutcome::CacheFolderUnavailable, "The cache folder %1 cannot be opened or made" },
};

// Why a transfer, the release lookup or the checksum ended early.
constexpr FaultText<SourceFault> SourceFaultTexts[] = {
    { SourceFault::Cancelled, "Cancelled" },
    { SourceFault::NotHttpAddress, "Not an http or https address: %1" },
    { SourceFault::Unreachable, "Cannot reach the update server" },
    { SourceFault::BrokeOff, "The download broke off after %1 of %2 bytes" },
    { SourceFault::BrokeOffWithoutLength, "The download broke off after %1 bytes" },
    { SourceFault::HttpStatus, "The update server returned HTTP %1" },
    { SourceFault::TimedOut, "The update server timed out" },
    { SourceFault::InsecureRedirect, "Refusing an insecure download redirect" },
    { SourceFault::TooManyRedirects, "Too many download redirects" },
    { SourceFault::EncodedReply, "The update server sent an encoded reply (Content-Encoding: %1)" },
    { SourceFault::TooLarge, "The download exceeds the permitted size" },
    { SourceFault::CannotWriteDownload, "Cannot write the downloaded database" },
    { SourceFault::RangeIgnored, "The update server answered a range request with HTTP %1" },
    { SourceFault::RangeMismatch, "The update server sent other bytes than asked for (%1)" },
    { SourceFault::TokenUnsendable, "%1 holds characters a header cannot carry" },
    { SourceFault::TokenRefused, "The update server refused the API token (HTTP 401)" },
    { SourceFault::ProxySchemeUnspoken,
      "The proxy in %1 has a scheme kiv-update does not speak: %2 (it speaks http and socks5)" },
    { SourceFault::NoSuchAsset, "The release %1 has no %2" },
    { SourceFault::InsecureAddress, "Refusing an insecure download address" },
    { SourceFault::UnreadableRelease, "Cannot read the release" },
    { SourceFault::ChecksumUnreadable, "Cannot read the checksum" },
    { SourceFault::NoMd5Checksum, "%1 does not hold an MD5 checksum" },
};

// Why the archive's signature was not accepted. The key's origin (%2) is worded on its own.
constexpr FaultText<SignatureFault> SignatureFaultTexts[] = {
    { SignatureFault::KeyFileMissing,
      "Not a minisign public key or key file: %1 (from %2): no such file" },
    { SignatureFault::KeyPathNotAFile,
      "Not a minisign public key or key file: %1 (from %2): not a file" },
    { SignatureFault::KeyFileUnreadable,
      "Not a minisign public key or key file: %1 (from %2): cannot be read" },
    { SignatureFault::NotAKeyFile, "Not a minisign public key file: %1 (from %2)" },
    { SignatureFault::NoSignatureAt, "The release is not signed: no signature at %1" },
    { SignatureFault::NoSignatureAsset, "The release is not signed: it has no asset %1" },
    { SignatureFault::NoSignatureFile, "The release is not signed: no signature file %1" },
    { SignatureFault::CannotReadSignatureFile, "Cannot read the signature %1" },
    { SignatureFault::SignatureUnreadable, "Cannot read the signature" },
    { SignatureFault::OtherKey,
      "The archive is signed by another key: key id %1, but the public key's id is %2" },
    { SignatureFault::InvalidSignature, "The archive signature is not valid" },
    { SignatureFault::ArchiveUnreadable, "Cannot read the downloaded database" },
    { SignatureFault::Cancelled, "Cancelled" },
};

// What a request ran into, in a few words.
constexpr FaultText<RequestNote> RequestNoteTexts[] = {
    { RequestNote::HttpStatus, "HTTP %1" },
    { RequestNote::ConnectionRefused, "Connection refused" },
    { RequestNote::ClosedByServer, "Connection closed by the server" },
    { RequestNote::HostNotFound, "Host not found" },
    { RequestNote::TimedOut, "Timed out" },
    { RequestNote::TlsHandshakeFailed, "TLS handshake failed" },
    { RequestNote::NetworkUnavailable, "Network unavailable" },
    { RequestNote::ProxyRefused, "Proxy refused the connection" },
    { RequestNote::ProxyClosed, "Proxy closed the connection" },
    { RequestNote::ProxyNotFound, "Proxy not found" },
    { RequestNote::ProxyTimedOut, "Proxy timed out" },
    { RequestNote::ProxyAuthenticationRequired, "Proxy requires authentication" },
    { RequestNote::OtherNetworkError, "Network error %1" },
};

// The pattern with each "%n" replaced by the n-th detail, in one pass, so that a detail that
// holds "%2" itself (an encoded address) stays as it is.
QString filledIn(const char *pattern, const QStringList &details)
{
    const QString text = QString::fromLatin1(pattern);
    QString filled;
    for (int i = 0; i < text.size(); ++i) {
        const int number = i + 1 < text.size() ? text.at(i + 1).digitValue() : -1;
        if (text.at(i) == QLatin1Char('%') && number >= 1) {
            filled += details.value(number - 1);
            ++i;
        } else {
            filled += text.at(i);
        }
    }
    return filled;
}

template<typename Fault, std::size_t Size>
QString tableText(const FaultText<Fault> (&table)[Size], int code, const QStringList &details)
{
    for (const FaultText<Fault> &row : table) {
        if (row.fault == Fault(code))
            return filledIn(row.text, details);
    }
    return QString();
}

// A refused key names where it was given. The origin travels by its name rather than as words,
// so that the command line and a settings file are worded here alone.
QString keyOriginText(const QString &originName)
{
    bool known = false;
    const int origin = QMetaEnum::fromType<PublicKeyOrigin>().keyToValue(
        originName.toLatin1().constData(), &known);
    const QString option = QStringLiteral("--public-key");
    const QString settingsKey = QStringLiteral("the settings key ") + PublicKeyKey;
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

bool isKeyFault(SignatureFault fault)
{
    return fault == SignatureFault::KeyFileMissing || fault == SignatureFault::KeyPathNotAFile
        || fault == SignatureFault::KeyFileUnreadable || fault == SignatureFault::NotAKeyFile;
}

QString signatureFaultText(int code, QStringList details)
{
    if (isKeyFault(SignatureFault(code)) && details.size() > 1)
        details[1] = keyOriginText(details.at(1));
    return tableText(SignatureFaultTexts, code, details);
}

// The outcome's own sentence, without its cause.
QString ownText(const Outcome &outcome)
{
    switch (outcome.domain) {
    case OutcomeDomain::None:
        break;
    case OutcomeDomain::Zip:
        return tableText(ZipFaultTexts, outcome.code, outcome.details);
    case OutcomeDomain::Source:
        return tableText(SourceFaultTexts, outcome.code, outcome.details);
    case OutcomeDomain::Signature:
        return signatureFaultText(outcome.code, outcome.details);
    case OutcomeDomain::Request:
        return tableText(RequestNoteTexts, outcome.code, outcome.details);
    case OutcomeDomain::Config:
        return tableText(ConfigOutcomeTexts, outcome.code, outcome.details);
    case OutcomeDomain::Update:
        return tableText(UpdateOutcomeTexts, outcome.code, outcome.details);
    }
    return QString();
}

} // namespace

QString outcomeText(const Outcome &outcome)
{
    const QString text = ownText(outcome);
    if (!outcome.cause)
        return text;
    return text + QStringLiteral(": ") + outcomeText(*outcome.cause);
}

QString runMessage(const UpdateResult &result)
{
    return printableText(outcomeText(result.ending.outcome));
}

QString requestLogLine(const RequestRecord &record)
{
    const QString method
        = record.method == RequestMethod::Head ? QStringLiteral("HEAD") : QStringLiteral("GET");
    const QString route = record.proxy.isEmpty() ? QStringLiteral("direct")
                                                 : QStringLiteral("proxy ") + record.proxy;
    QString ending = outcomeText(record.ending);
    if (!record.connectionError.isNone())
        ending += (ending.isEmpty() ? QString() : QStringLiteral(", "))
            + outcomeText(record.connectionError);
    const QString target = record.range.isEmpty()
        ? record.address
        : record.address + QLatin1Char(' ') + record.range;
    // In one pass: an address may hold "%2" itself (an encoded slash in a tag).
    return filledIn("%1 %2 (%3): %4, %5 bytes, %6 ms",
                    { method, target, route, ending, QString::number(record.bytes),
                      QString::number(record.elapsedMs) });
}

QString archiveRebuiltLogLine(qint64 fetchedBytes, qint64 archiveSize, int requests)
{
    return QStringLiteral(
               "archive rebuilt from the kept one: fetched %1 of %2 bytes in %3 requests")
        .arg(fetchedBytes)
        .arg(archiveSize)
        .arg(requests);
}

QString wholeArchiveLogLine(const Outcome &reason)
{
    return QStringLiteral("downloading the whole archive: ") + outcomeText(reason);
}

QString cacheNotUsedLogLine(const Outcome &reason)
{
    return QStringLiteral("cache not used: ") + outcomeText(reason);
}

QString filesReusedLogLine(quint64 reused)
{
    return QStringLiteral("%1 files of the installed database reused").arg(reused);
}

QString retryLogLine(qint64 waitMs)
{
    return QStringLiteral("retrying in %1 ms").arg(waitMs);
}
