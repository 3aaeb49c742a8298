#pragma once

// What an update step found or how it ended, as values; the front end words each one.

#include "core/Outcome.h"

#include <QObject>
#include <QStringList>

// Known to Qt's meta-object system, so that tests print and read outcomes by name. The comment
// of each names the details its sentence shows, in order.
namespace UpdateNoteNames {
Q_NAMESPACE
enum class UpdateNote {
    // What a run found or did.
    UpToDate,
    UpdateAvailable,
    NotYetDue, // published at, due at, minimum age
    PublicationTimeUnknown, // minimum age
    Installed, // signatures, database folder
    InstalledToUserFolder, // signatures, database folder
    InstalledWithoutRecord, // signatures, database folder
    HeldBack, // the command that installs it all the same (the front end fills it in)
    RolledBack, // signatures, database folder, MD5 of the archive held back
    NothingToRollBackTo, // database folder
    NoPreviousArchive,
    // The administrator's commands: the test before the swap (how it ended, its last output),
    // one line of its output (the request log), and the notice after an installation.
    TestFailed,
    TestChangedDatabase, // what it changed, below the staging folder
    TestOutput,
    NoticeFailed,
    // Database folders that are never replaced (database folder).
    FolderUnresolvable,
    FolderIsDriveRoot,
    FolderIsHome,
    FolderHoldsProgram,
    FolderHoldsCurrentFolder,
    FolderIsExtraDatabase,
    FolderIsFile,
    FolderIsNoDatabase,
    // A run as root on another user's database (database folder, its owner, the folder that
    // holds it, that folder's owner; or user, database folder).
    OwnersDiffer,
    CannotActAsOwner,
    // The transaction.
    ReadOnlyWithoutUserFolder,
    ParentChangeableByOthers, // parent folder
    NotEnoughSpace, // folder, MB needed, MB free
    CannotWriteFolder, // parent folder
    CannotWriteParentFolder, // parent folder; the cause says why
    Busy, // parent folder
    CannotLock, // parent folder
    ArchiveTooLarge,
    CannotWriteDownload,
    SizeMismatch,
    Md5Mismatch, // expected, got
    Sha256Mismatch, // expected, got
    NoUsableDatabase,
    Cancelled,
    // Lines of the request log. How the archive was obtained: rebuilt (bytes fetched, archive
    // size, requests), or downloaded whole (the cause says why), or sent whole in answer to a
    // range request (the cause says how); asked for again past the caches
    // on the way, as it did not match the release; files of the installed database
    // reused (count); the cache folder not used (the cause says why).
    ArchiveRebuilt,
    WholeArchiveChosen,
    WholeArchiveTaken,
    AskingPastCaches,
    FilesReused,
    CacheNotUsed,
    // Why an archive is not rebuilt from the kept one but downloaded whole (the request log).
    NoKeptArchive,
    NoPublishedChecksum,
    UnlistableArchive,
    DirectoryTooLarge,
    MostlyChanged,
    ArchiveChangedMidway, // what the first answer said, what a later one said
    RebuiltArchiveDiffers,
    // A local archive (--archive).
    CannotReadArchive, // file
    NotAZipArchive, // file
    CannotReadChecksum, // file
    ChecksumFileWithoutMd5, // file
    // The swap.
    CannotRecordReplacement,
    CannotFlush,
    CannotReplace, // database folder
    CannotReplaceFolder, // database folder; the cause says why
    CannotMoveIn, // database folder
    // Where the run keeps its cache (the request log): the folder, or none at all.
    CacheFolderNamed,
    NoCacheFolder,
    // Why the cache folder is not used (the request log); each names the folder.
    CacheFolderNotAFolder,
    CacheFolderOfAnotherUser,
    CacheFolderOpenToOthers,
    CacheFolderUnavailable,
};
Q_ENUM_NS(UpdateNote)
} // namespace UpdateNoteNames
using UpdateNote = UpdateNoteNames::UpdateNote;

// The outcome with the texts its sentence names.
inline Outcome updateOutcome(UpdateNote outcome, const QStringList &details = {})
{
    return { OutcomeDomain::Update, int(outcome), details };
}
