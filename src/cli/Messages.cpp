#include "Messages.h"

#include "config/ConfigOutcome.h"
#include "core/DisplayForms.h"
#include "update/UpdateOutcome.h"
#include "zip/ZipFaults.h"

namespace {

struct ZipFaultText
{
    ZipFault fault;
    const char *text;
};

// Why an archive could not be unpacked.
constexpr ZipFaultText ZipFaultTexts[] = {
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

struct ConfigOutcomeText
{
    ConfigOutcome outcome;
    const char *text;
};

// Why the settings could not be used.
constexpr ConfigOutcomeText ConfigOutcomeTexts[] = {
    { ConfigOutcome::SettingsFileNotFound, "Settings file not found: %1" },
    { ConfigOutcome::SettingsUnreadable, "Cannot read the settings in %1" },
    { ConfigOutcome::RetryForNotANumber, "%1 requires seconds as an unsigned integer" },
};

struct UpdateOutcomeText
{
    UpdateOutcome outcome;
    const char *text; // %1, %2, ...: the outcome's details in order
};

// What a check, an update transaction or a swap found or how it ended.
constexpr UpdateOutcomeText UpdateOutcomeTexts[] = {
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
    { UpdateOutcome::CannotReadArchive, "Cannot read the archive %1" },
    { UpdateOutcome::CannotReadChecksum, "Cannot read the checksum %1" },
    { UpdateOutcome::ChecksumFileWithoutMd5, "%1 does not hold an MD5 checksum" },
    { UpdateOutcome::CannotRecordReplacement, "Cannot record the database replacement" },
    { UpdateOutcome::CannotFlush, "Cannot write the new database to the disk" },
    { UpdateOutcome::CannotReplace, "Cannot replace %1; close programs that use it and try again" },
    { UpdateOutcome::CannotMoveIn, "Cannot move the new database to %1" },
};

// Fills the details in one pass, so that a detail holding "%1" (a folder may) stays as it is.
QString withDetails(const QString &text, const QStringList &details)
{
    switch (details.size()) {
    case 0:
        return text;
    case 1:
        return text.arg(details[0]);
    case 2:
        return text.arg(details[0], details[1]);
    default:
        return text.arg(details[0], details[1], details[2]);
    }
}

QString updateOutcomeText(UpdateOutcome outcome, const QStringList &details)
{
    for (const UpdateOutcomeText &row : UpdateOutcomeTexts) {
        if (row.outcome == outcome)
            return withDetails(QString::fromLatin1(row.text), details);
    }
    return QString();
}

QString configOutcomeText(ConfigOutcome outcome, const QStringList &details)
{
    for (const ConfigOutcomeText &row : ConfigOutcomeTexts) {
        if (row.outcome == outcome)
            return withDetails(QString::fromLatin1(row.text), details);
    }
    return QString();
}

QString zipFaultText(ZipFault fault)
{
    for (const ZipFaultText &row : ZipFaultTexts) {
        if (row.fault == fault)
            return QString::fromLatin1(row.text);
    }
    return QString();
}

} // namespace

QString outcomeText(const Outcome &outcome)
{
    switch (outcome.domain) {
    case OutcomeDomain::None:
        break;
    case OutcomeDomain::Zip:
        return zipFaultText(ZipFault(outcome.code));
    case OutcomeDomain::Config:
        return configOutcomeText(ConfigOutcome(outcome.code), outcome.details);
    case OutcomeDomain::Update:
        return updateOutcomeText(UpdateOutcome(outcome.code), outcome.details);
    }
    return QString();
}

QString runMessage(const UpdateResult &result)
{
    return result.outcome.isNone() ? result.message : printableText(outcomeText(result.outcome));
}
