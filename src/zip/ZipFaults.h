#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.
// How a read of an archive ends when it ends early, as values: which fault, and which side was
// at fault. A new kind of fault goes here; the front end words each one.

#include "core/Cancel.h"
#include "core/Outcome.h"

#include <QObject>

enum class ZipFaultSide {
    ArchiveFault, // the archive breaks the format or a rule the caller set
    OutputFault, // the place the members go to refused them
    Cancelled, // the caller asked the run to stop
};

// Every way an extraction can end early. Known to Qt's meta-object system, so that tests print
// and read faults by name.
namespace ZipFaultNames {
Q_NAMESPACE
enum class ZipFault {
    None,
    // The archive as a ZIP file: its records and directory.
    CannotOpenArchive,
    ArchiveSizeOutOfBounds,
    CannotReadRecord,
    TruncatedOrInvalidRecord,
    MissingCentralDirectory,
    CentralDirectoryOutOfBounds,
    SplitArchive,
    SplitZip64Archive,
    MissingZip64Directory,
    InvalidZip64Directory,
    InconsistentZip64Directory,
    CentralDirectorySizeMismatch,
    OverlappingRecords,
    TruncatedCentralMember,
    InvalidCentralMember,
    TruncatedExtraField,
    DuplicateZip64Extra,
    MissingZip64SizeOrOffset,
    MissingZip64DiskNumber,
    SplitMember,
    InvalidMemberName,
    InvalidUtf8MemberName,
    InvalidLocalHeaderOffset,
    TruncatedLocalHeader,
    LocalHeaderMismatch,
    LocalNameMismatch,
    LocalSizesMismatch,
    // A member's data.
    TruncatedMemberData,
    TruncatedDataDescriptor,
    DataDescriptorMismatch,
    UnsupportedCompression,
    CannotInitializeInflate,
    CannotReadMemberData,
    InvalidDeflatedData,
    MemberExpandsBeyondSize,
    SizeOrChecksumMismatch,
    // What a database archive may hold.
    NoDatabaseFolder,
    MemberPathTooLong,
    InvalidMemberPath,
    UnsafeMemberPath,
    DeviceName,
    ConflictingMemberPaths,
    DuplicateFolderEntries,
    LinkOrDevice,
    EncryptedOrUnsupportedMember,
    ExceedsExtractionLimits,
    InvalidFolderOrStoredSize,
    NoSignatures,
    // The staged tree on the disk.
    UnsafeStagingFolder,
    CannotCreateStagingFolder,
    StagingFolderNotEmpty,
    CannotCreateStagedDatabase,
    UnsafeStagedFolder,
    CannotCreateStagedFolder,
    CannotCreateStagedFile,
    WouldOverwriteStagedFile,
    CannotWriteStagedDatabase,
    CannotFinishStagedFile,
    Cancelled,
};
Q_ENUM_NS(ZipFault)
} // namespace ZipFaultNames
using ZipFault = ZipFaultNames::ZipFault;

// The fault as an outcome of a run, for the front end to word.
inline Outcome zipOutcome(ZipFault fault)
{
    return { OutcomeDomain::Zip, int(fault), {} };
}

// Shared by everything that takes part in one extraction, which stops at the first fault: each
// operation records one fault and returns false, and every caller returns false at once.
class ZipFaultRecorder
{
public:
    // fault, when given, receives every fault recorded.
    ZipFaultRecorder(ZipFault *fault, const CancelCheck &cancelCheck);
    // The recorder keeps a reference, so the check must outlive it.
    ZipFaultRecorder(ZipFault *, CancelCheck &&) = delete;
    ZipFaultRecorder(const ZipFaultRecorder &) = delete;
    ZipFaultRecorder &operator=(const ZipFaultRecorder &) = delete;

    // Each records the fault and returns false, so that a check can end with
    // `return faults.archiveFault(...)`.
    bool archiveFault(ZipFault fault);
    bool outputFault(ZipFault fault);
    // True, with the fault Cancelled, when the caller asks the run to stop.
    bool cancelRequested();

    // Records a fault that was found elsewhere, on another thread's share of the work.
    bool repeat(ZipFaultSide outcome, ZipFault fault);

    // The caller's check itself, which records nothing when asked.
    const CancelCheck &cancelCheck() const { return m_cancelCheck; }

    ZipFaultSide outcome() const { return m_outcome; }
    ZipFault fault() const { return m_fault; }

private:
    bool record(ZipFaultSide outcome, ZipFault fault);

    ZipFault *m_report;
    ZipFault m_fault = ZipFault::None;
    const CancelCheck &m_cancelCheck;
    ZipFaultSide m_outcome = ZipFaultSide::ArchiveFault;
};
