/*
 * Pins the exact text that the message functions give for the outcomes of the ZIP, update,
 * configuration, source, signature, request and system layers. Table-driven tests build an outcome
 * from an enum entry and its details, turn it into text with outcomeText and compare it with a
 * literal sentence; loops over the enums' meta-objects then look for entries that have no words.
 * The remaining tests follow a whole result through runMessage and failureDetailText, where a
 * cause is joined on, a detail is kept apart and control characters are masked, and request
 * records through requestLogLine. No state is shared between the tests, so they can run singly and
 * in any order.
 */
#include "cli/Messages.h"

#include "TestRegistry.h"
#include "config/ConfigFaults.h"
#include "platform/SystemError.h"
#include "source/SignatureFaults.h"
#include "source/SourceFaults.h"
#include "update/UpdateNote.h"
#include "zip/ZipFaults.h"

#include <QMetaEnum>
#include <QtTest>

// QtTest stores the cells of a data table as metatypes, so a type named in addColumn and QFETCH
// has to be known to Qt. Outcome is a column of the source and signature tables, RequestRecord one
// of the request log table. The macro specializes a Qt template and therefore has to stand at
// global scope, before the first use and outside the unnamed namespace below.
Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(RequestRecord)

namespace {

// True when every entry but None of the enum has a sentence, and None has none.
template<typename Fault>
void checkEveryEntryIsWorded(Outcome (*outcomeOf)(Fault, const QStringList &))
{
    // Fault has to be registered with Qt's meta-object system and to have an entry called None, or
    // the template does not compile. The entries come from the enum itself, so a newly added one
    // is tested without a change here.
    const QMetaEnum entries = QMetaEnum::fromType<Fault>();
    // The index runs over the names, and value(i) turns it into the number behind the name, so the
    // enum may have gaps or start anywhere.
    for (int i = 0; i < entries.keyCount(); ++i) {
        const Fault entry = Fault(entries.value(i));
        // One equality tests both directions: a worded None fails as surely as another entry
        // without words. The details are an empty list, so this shows only that some text exists;
        // its wording is left to the tables. On a failure QVERIFY2 by default returns from this
        // helper alone, so the caller goes on to its next enum, and the entry's name is printed.
        QVERIFY2(outcomeText(outcomeOf(entry, {})).isEmpty() == (entry == Fault::None),
                 entries.key(i));
    }
}

} // namespace

// The sentences of outcomes that the layers return as values. Scripts and people read them, so
// they stay exactly as they were when the layers still wrote them.
class MessagesTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest takes a slot with the suffix _data as the table for the slot of the same name without
    // it and runs that test once per row. Renaming one of the two without the other leaves the
    // test without its rows, and its QFETCH then fails.
    void wordsZipFaults_data();
    void wordsZipFaults();
    // Complements the table above it: a fault added to the enum but not to the table goes
    // unnoticed by wordsZipFaults, while this loop finds it if it also lacks a sentence. A fault
    // that has a sentence but no row passes both, so new entries need a row by hand.
    void everyZipFaultHasASentence();
    void wordsUpdateOutcomes_data();
    void wordsUpdateOutcomes();
    void everyUpdateOutcomeHasASentence();
    void foldersAreShownAsTheyAre();
    void wordsConfigOutcomes_data();
    void wordsConfigOutcomes();
    void wordsSourceFaults_data();
    void wordsSourceFaults();
    void wordsSignatureFaults_data();
    void wordsSignatureFaults();
    void wordsRequestNotes_data();
    void wordsRequestNotes();
    void wordsRequestFailures_data();
    void wordsRequestFailures();
    void wordsSystemErrors_data();
    void wordsSystemErrors();
    // Covers the entries of five enums, not only those of SourceFault: signature faults, request
    // notes, request failures and system errors are walked in the same test.
    void everySourceOutcomeHasASentence();
    void detailIsNoPartOfTheSentence();
    void detailsAreFilledInOnce();
    void runMessagePrefersTheOutcome();
    void runMessageMasksTheDetails();
    void wordsTheRequestLog_data();
    void wordsTheRequestLog();
    void wordsARetryInTheLog();
};

// The rows are named after the enum entries, so that a failed comparison names its fault. The
// cells have to be streamed in the order and with the types of the two columns. None has no row,
// because it has no sentence; everyZipFaultHasASentence tests that instead.
void MessagesTest::wordsZipFaults_data()
{
    QTest::addColumn<ZipFault>("fault");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("CannotOpenArchive")
        << ZipFault::CannotOpenArchive << QStringLiteral("Cannot open the database archive.");
    // The limit is part of the sentence and not a detail: wordsZipFaults passes nothing but the
    // fault. A change of the figure in the text has to be made in this row too.
    QTest::newRow("ArchiveSizeOutOfBounds")
        << ZipFault::ArchiveSizeOutOfBounds
        << QStringLiteral("Database archive is empty, truncated, or exceeds 256 MiB.");
    QTest::newRow("CannotReadRecord")
        << ZipFault::CannotReadRecord << QStringLiteral("Cannot read a complete ZIP record.");
    QTest::newRow("TruncatedOrInvalidRecord")
        << ZipFault::TruncatedOrInvalidRecord << QStringLiteral("Truncated or invalid ZIP record.");
    QTest::newRow("MissingCentralDirectory")
        << ZipFault::MissingCentralDirectory << QStringLiteral("ZIP central directory is missing.");
    QTest::newRow("CentralDirectoryOutOfBounds")
        << ZipFault::CentralDirectoryOutOfBounds
        << QStringLiteral("ZIP central directory has invalid bounds or too many members.");
    // The archive, its ZIP64 records and a single member each have a fault of their own for being
    // split, with sentences that differ in one or two words. The coverage loop would not notice
    // two of them exchanged; only these rows do.
    QTest::newRow("SplitArchive") << ZipFault::SplitArchive
                                  << QStringLiteral("Split ZIP archives are not supported.");
    QTest::newRow("SplitZip64Archive")
        << ZipFault::SplitZip64Archive << QStringLiteral("Split ZIP64 archives are not supported.");
    QTest::newRow("MissingZip64Directory")
        << ZipFault::MissingZip64Directory << QStringLiteral("ZIP64 central directory is missing.");
    QTest::newRow("InvalidZip64Directory")
        << ZipFault::InvalidZip64Directory << QStringLiteral("Invalid ZIP64 central directory.");
    QTest::newRow("InconsistentZip64Directory")
        << ZipFault::InconsistentZip64Directory
        << QStringLiteral("Inconsistent ZIP64 central directory.");
    QTest::newRow("CentralDirectorySizeMismatch")
        << ZipFault::CentralDirectorySizeMismatch
        << QStringLiteral("ZIP central directory size does not match its members.");
    QTest::newRow("OverlappingRecords")
        << ZipFault::OverlappingRecords << QStringLiteral("ZIP member records overlap.");
    QTest::newRow("TruncatedCentralMember")
        << ZipFault::TruncatedCentralMember
        << QStringLiteral("Truncated ZIP central directory member.");
    QTest::newRow("InvalidCentralMember")
        << ZipFault::InvalidCentralMember
        << QStringLiteral("Invalid ZIP central directory member.");
    QTest::newRow("TruncatedExtraField")
        << ZipFault::TruncatedExtraField << QStringLiteral("Truncated ZIP extra field.");
    QTest::newRow("DuplicateZip64Extra")
        << ZipFault::DuplicateZip64Extra << QStringLiteral("Duplicate ZIP64 extra field.");
    QTest::newRow("MissingZip64SizeOrOffset")
        << ZipFault::MissingZip64SizeOrOffset << QStringLiteral("Missing ZIP64 size or offset.");
    QTest::newRow("MissingZip64DiskNumber")
        << ZipFault::MissingZip64DiskNumber << QStringLiteral("Missing ZIP64 disk number.");
    QTest::newRow("SplitMember") << ZipFault::SplitMember
                                 << QStringLiteral("Split ZIP members are not supported.");
    QTest::newRow("InvalidMemberName")
        << ZipFault::InvalidMemberName << QStringLiteral("Invalid ZIP member name.");
    QTest::newRow("InvalidUtf8MemberName")
        << ZipFault::InvalidUtf8MemberName << QStringLiteral("Invalid UTF-8 ZIP member name.");
    QTest::newRow("InvalidLocalHeaderOffset")
        << ZipFault::InvalidLocalHeaderOffset << QStringLiteral("Invalid ZIP local header offset.");
    QTest::newRow("TruncatedLocalHeader")
        << ZipFault::TruncatedLocalHeader << QStringLiteral("Truncated ZIP local header.");
    QTest::newRow("LocalHeaderMismatch")
        << ZipFault::LocalHeaderMismatch
        << QStringLiteral("ZIP local and central headers disagree.");
    QTest::newRow("LocalNameMismatch")
        << ZipFault::LocalNameMismatch << QStringLiteral("ZIP local and central names disagree.");
    // Close in meaning to SizeOrChecksumMismatch below but worded apart: here the local and
    // central records contradict each other, there the verification of a member's size or checksum
    // failed. The two sentences tell a reader of the report which comparison went wrong.
    QTest::newRow("LocalSizesMismatch")
        << ZipFault::LocalSizesMismatch
        << QStringLiteral("ZIP local and central sizes or checksums disagree.");
    QTest::newRow("TruncatedMemberData")
        << ZipFault::TruncatedMemberData << QStringLiteral("Truncated ZIP member data.");
    QTest::newRow("TruncatedDataDescriptor")
        << ZipFault::TruncatedDataDescriptor << QStringLiteral("Truncated ZIP data descriptor.");
    QTest::newRow("DataDescriptorMismatch")
        << ZipFault::DataDescriptorMismatch
        << QStringLiteral("ZIP data descriptor disagrees with its directory.");
    QTest::newRow("UnsupportedCompression")
        << ZipFault::UnsupportedCompression
        << QStringLiteral("Unsupported ZIP compression method.");
    QTest::newRow("CannotInitializeInflate")
        << ZipFault::CannotInitializeInflate
        << QStringLiteral("Cannot initialize ZIP decompression.");
    QTest::newRow("CannotReadMemberData")
        << ZipFault::CannotReadMemberData << QStringLiteral("Cannot read ZIP member data.");
    QTest::newRow("InvalidDeflatedData")
        << ZipFault::InvalidDeflatedData
        << QStringLiteral("Invalid or truncated deflated ZIP member.");
    QTest::newRow("MemberExpandsBeyondSize")
        << ZipFault::MemberExpandsBeyondSize
        << QStringLiteral("ZIP member expands beyond its declared size.");
    QTest::newRow("SizeOrChecksumMismatch")
        << ZipFault::SizeOrChecksumMismatch
        << QStringLiteral("ZIP member size or checksum verification failed.");
    QTest::newRow("NoDatabaseFolder")
        << ZipFault::NoDatabaseFolder
        << QStringLiteral("The archive does not contain a db directory.");
    QTest::newRow("MemberPathTooLong")
        << ZipFault::MemberPathTooLong << QStringLiteral("Database member path is too long.");
    QTest::newRow("InvalidMemberPath")
        << ZipFault::InvalidMemberPath << QStringLiteral("Invalid database member path.");
    QTest::newRow("UnsafeMemberPath")
        << ZipFault::UnsafeMemberPath << QStringLiteral("Unsafe database member path.");
    QTest::newRow("DeviceName") << ZipFault::DeviceName
                                << QStringLiteral("Database archive contains a device name.");
    QTest::newRow("ConflictingMemberPaths")
        << ZipFault::ConflictingMemberPaths
        << QStringLiteral("Database archive has duplicate or conflicting member paths.");
    QTest::newRow("DuplicateFolderEntries")
        << ZipFault::DuplicateFolderEntries
        << QStringLiteral("Database archive has duplicate directory entries.");
    QTest::newRow("LinkOrDevice")
        << ZipFault::LinkOrDevice
        << QStringLiteral("Database archive contains a link, device, or conflicting file type.");
    QTest::newRow("EncryptedOrUnsupportedMember")
        << ZipFault::EncryptedOrUnsupportedMember
        << QStringLiteral("Encrypted or unsupported ZIP database member.");
    QTest::newRow("ExceedsExtractionLimits")
        << ZipFault::ExceedsExtractionLimits
        << QStringLiteral("Database archive exceeds the extraction size limits.");
    QTest::newRow("InvalidFolderOrStoredSize")
        << ZipFault::InvalidFolderOrStoredSize
        << QStringLiteral("Invalid ZIP directory or stored member size.");
    QTest::newRow("NoSignatures") << ZipFault::NoSignatures
                                  << QStringLiteral(
                                         "The staged database contains no usable signatures.");
    // Staging and staged are two different folders in these sentences, and the texts for
    // UnsafeStagingFolder and UnsafeStagedFolder hold the same words but for that one, in another
    // order. Take care not to even them out when editing.
    QTest::newRow("UnsafeStagingFolder")
        << ZipFault::UnsafeStagingFolder << QStringLiteral("Unsafe database staging directory.");
    QTest::newRow("CannotCreateStagingFolder")
        << ZipFault::CannotCreateStagingFolder
        << QStringLiteral("Cannot create the database staging directory.");
    QTest::newRow("StagingFolderNotEmpty")
        << ZipFault::StagingFolderNotEmpty
        << QStringLiteral("Database staging directory is not empty.");
    QTest::newRow("CannotCreateStagedDatabase")
        << ZipFault::CannotCreateStagedDatabase
        << QStringLiteral("Cannot create the staged database.");
    QTest::newRow("UnsafeStagedFolder")
        << ZipFault::UnsafeStagedFolder << QStringLiteral("Unsafe staged database directory.");
    QTest::newRow("CannotCreateStagedFolder")
        << ZipFault::CannotCreateStagedFolder
        << QStringLiteral("Cannot create a staged database directory.");
    QTest::newRow("CannotCreateStagedFile")
        << ZipFault::CannotCreateStagedFile
        << QStringLiteral("Cannot create a staged database file.");
    QTest::newRow("WouldOverwriteStagedFile")
        << ZipFault::WouldOverwriteStagedFile
        << QStringLiteral("Database archive would overwrite a staged file.");
    QTest::newRow("CannotWriteStagedDatabase")
        << ZipFault::CannotWriteStagedDatabase
        << QStringLiteral("Cannot write the staged database.");
    QTest::newRow("CannotFinishStagedFile")
        << ZipFault::CannotFinishStagedFile
        << QStringLiteral("Cannot finish writing a staged database file.");
    // The one sentence of this table without a full stop. It is the same word that the update,
    // source and signature tables expect for their own Cancelled entries, so a cancelled run reads
    // alike whichever layer reports it.
    QTest::newRow("Cancelled") << ZipFault::Cancelled << QStringLiteral("Cancelled");
}

void MessagesTest::wordsZipFaults()
{
    // QFETCH looks the cell up by the name of the variable, so the names and types here have to
    // match the addColumn calls of the _data slot. A mismatch shows only when the test runs, not
    // when it is compiled.
    QFETCH(ZipFault, fault);
    QFETCH(QString, sentence);
    QCOMPARE(outcomeText(zipOutcome(fault)), sentence);
}

void MessagesTest::everyZipFaultHasASentence()
{
    // The same walk as in checkEveryEntryIsWorded, written out because zipOutcome is called here
    // with the fault alone, whereas the template calls a function that also takes a list of
    // details.
    const QMetaEnum faults = QMetaEnum::fromType<ZipFault>();
    for (int i = 0; i < faults.keyCount(); ++i) {
        const ZipFault fault = ZipFault(faults.value(i));
        QVERIFY2(outcomeText(zipOutcome(fault)).isEmpty() == (fault == ZipFault::None),
                 faults.key(i));
    }
}

void MessagesTest::wordsUpdateOutcomes_data()
{
    // The column called outcome holds the enum entry, not an Outcome; the test body builds the
    // Outcome from it and the details. That keeps the cells plain values and sends every row
    // through the same call of updateOutcome.
    QTest::addColumn<UpdateNote>("outcome");
    QTest::addColumn<QStringList>("details");
    QTest::addColumn<QString>("sentence");
    // A row without details still streams an empty list. The cells are matched to the columns by
    // position, so leaving it out would put the sentence where the details belong.
    QTest::newRow("UpToDate") << UpdateNote::UpToDate << QStringList {}
                              << QStringLiteral("The database is up to date");
    QTest::newRow("UpdateAvailable") << UpdateNote::UpdateAvailable << QStringList {}
                                     << QStringLiteral("An update is available");
    // Details are positional: the first is the count, the second the folder, so { "12",
    // "/srv/kivscan/db" } gives "Installed 12 signatures in /srv/kivscan/db". The two entries that
    // follow take the same pair and add their remark after the folder.
    QTest::newRow("Installed") << UpdateNote::Installed
                               << QStringList { QStringLiteral("12"),
                                                QStringLiteral("/srv/kivscan/db") }
                               << QStringLiteral("Installed 12 signatures in /srv/kivscan/db");
    QTest::newRow("InstalledToUserFolder")
        << UpdateNote::InstalledToUserFolder
        << QStringList { QStringLiteral("12"), QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Installed 12 signatures in /srv/kivscan/db (the default database folder "
                          "is read-only)");
    QTest::newRow("InstalledWithoutRecord")
        << UpdateNote::InstalledWithoutRecord
        << QStringList { QStringLiteral("12"), QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Installed 12 signatures in /srv/kivscan/db, but could not write "
                          "kiv-update.ini; the next check will offer the update again");
    QTest::newRow("FolderUnresolvable")
        << UpdateNote::FolderUnresolvable << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Refusing to replace /srv/kivscan/db: it cannot be resolved");
    QTest::newRow("FolderIsDriveRoot")
        << UpdateNote::FolderIsDriveRoot << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Refusing to replace /srv/kivscan/db: it is the root of a drive");
    QTest::newRow("FolderIsHome")
        << UpdateNote::FolderIsHome << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Refusing to replace /srv/kivscan/db: it is the home folder");
    QTest::newRow("FolderHoldsProgram")
        << UpdateNote::FolderHoldsProgram << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Refusing to replace /srv/kivscan/db: it holds this program");
    QTest::newRow("FolderHoldsCurrentFolder")
        << UpdateNote::FolderHoldsCurrentFolder << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Refusing to replace /srv/kivscan/db: it holds the current folder");
    QTest::newRow("FolderIsExtraDatabase")
        << UpdateNote::FolderIsExtraDatabase << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Refusing to replace /srv/kivscan/db: no longer uses the extra database; "
                          "-D names the main database folder (db)");
    QTest::newRow("FolderIsFile")
        << UpdateNote::FolderIsFile << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("/srv/kivscan/db is a file; only a database folder can be updated");
    QTest::newRow("FolderIsNoDatabase")
        << UpdateNote::FolderIsNoDatabase << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral(
               "Refusing to replace /srv/kivscan/db: it does not look like a signature database");
    QTest::newRow("ReadOnlyWithoutUserFolder")
        << UpdateNote::ReadOnlyWithoutUserFolder << QStringList {}
        << QStringLiteral(
               "The installed database is read-only and there is no per-user folder for an update");
    QTest::newRow("ParentChangeableByOthers")
        << UpdateNote::ParentChangeableByOthers << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral(
               "Refusing to work as root in /srv/kivscan/db, which another user can change");
    // The only row with three details: the folder, the megabytes needed and the megabytes free, in
    // that order. The numbers arrive as finished text, and the unit belongs to the sentence. With
    // 12 and 3 exchanged the message would claim more free space than it needs, which is why the
    // two sample values differ.
    QTest::newRow("NotEnoughSpace")
        << UpdateNote::NotEnoughSpace
        << QStringList { QStringLiteral("/srv/kivscan/db"), QStringLiteral("12"),
                         QStringLiteral("3") }
        << QStringLiteral("Not enough free space in /srv/kivscan/db: 12 MB needed, 3 MB free");
    QTest::newRow("CannotWriteFolder")
        << UpdateNote::CannotWriteFolder << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Cannot write to the database folder /srv/kivscan/db");
    QTest::newRow("Busy") << UpdateNote::Busy << QStringList { QStringLiteral("/srv/kivscan/db") }
                          << QStringLiteral(
                                 "Another database update is running in /srv/kivscan/db");
    QTest::newRow("CannotLock") << UpdateNote::CannotLock
                                << QStringList { QStringLiteral("/srv/kivscan/db") }
                                << QStringLiteral("Cannot lock /srv/kivscan/db");
    QTest::newRow("ArchiveTooLarge") << UpdateNote::ArchiveTooLarge << QStringList {}
                                     << QStringLiteral("The archive exceeds the permitted size");
    QTest::newRow("CannotWriteDownload") << UpdateNote::CannotWriteDownload << QStringList {}
                                         << QStringLiteral("Cannot write the downloaded database");
    QTest::newRow("SizeMismatch") << UpdateNote::SizeMismatch << QStringList {}
                                  << QStringLiteral(
                                         "The downloaded size does not match the release");
    QTest::newRow("Md5Mismatch") << UpdateNote::Md5Mismatch
                                 << QStringList { QStringLiteral("aa"), QStringLiteral("bb") }
                                 << QStringLiteral("MD5 mismatch: expected aa, got bb");
    QTest::newRow("Sha256Mismatch")
        << UpdateNote::Sha256Mismatch << QStringList { QStringLiteral("aa"), QStringLiteral("bb") }
        << QStringLiteral("SHA-256 mismatch: expected aa, got bb");
    QTest::newRow("NoUsableDatabase")
        << UpdateNote::NoUsableDatabase << QStringList {}
        << QStringLiteral("The archive does not contain a usable database");
    QTest::newRow("Cancelled") << UpdateNote::Cancelled << QStringList {}
                               << QStringLiteral("Cancelled");
    QTest::newRow("CannotReadArchive")
        << UpdateNote::CannotReadArchive << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Cannot read the archive /srv/kivscan/db");
    QTest::newRow("CannotReadChecksum")
        << UpdateNote::CannotReadChecksum << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Cannot read the checksum /srv/kivscan/db");
    QTest::newRow("ChecksumFileWithoutMd5")
        << UpdateNote::ChecksumFileWithoutMd5 << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("/srv/kivscan/db does not hold an MD5 checksum");
    QTest::newRow("CannotRecordReplacement")
        << UpdateNote::CannotRecordReplacement << QStringList {}
        << QStringLiteral("Cannot record the database replacement");
    QTest::newRow("CannotFlush") << UpdateNote::CannotFlush << QStringList {}
                                 << QStringLiteral("Cannot write the new database to the disk");
    // CannotReplace ends in advice to the user, while CannotReplaceFolder below stops after the
    // path. The short form leaves room for a cause: wordsSystemErrors appends the system's reason
    // to it after a colon.
    QTest::newRow("CannotReplace")
        << UpdateNote::CannotReplace << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral(
               "Cannot replace /srv/kivscan/db; close programs that use it and try again");
    QTest::newRow("CannotReplaceFolder")
        << UpdateNote::CannotReplaceFolder << QStringList { QStringLiteral("/srv/kivscan/db") }
        << QStringLiteral("Cannot replace /srv/kivscan/db");
    // The detail is the parent, /srv/kivscan, and not the database folder that the neighbouring
    // rows name. The sentence explains the relation, because a user who named only the database
    // folder would not expect a complaint about the one above it.
    QTest::newRow("CannotWriteParentFolder")
        << UpdateNote::CannotWriteParentFolder << QStringList { QStringLiteral("/srv/kivscan") }
        << QStringLiteral("Cannot write to /srv/kivscan, the folder that holds the database");
    QTest::newRow("NotAZipArchive")
        << UpdateNote::NotAZipArchive << QStringList { QStringLiteral("/tmp/notes.txt") }
        << QStringLiteral("/tmp/notes.txt is not a ZIP archive");
    QTest::newRow("CannotMoveIn") << UpdateNote::CannotMoveIn
                                  << QStringList { QStringLiteral("/srv/kivscan/db") }
                                  << QStringLiteral(
                                         "Cannot move the new database to /srv/kivscan/db");
    QTest::newRow("CacheFolderNamed")
        << UpdateNote::CacheFolderNamed << QStringList { QStringLiteral("/var/cache/kiv-update") }
        << QStringLiteral("cache folder: /var/cache/kiv-update");
    QTest::newRow("NoCacheFolder")
        << UpdateNote::NoCacheFolder << QStringList {}
        << QStringLiteral("no cache folder: nothing is kept between runs");
}

void MessagesTest::wordsUpdateOutcomes()
{
    QFETCH(UpdateNote, outcome);
    QFETCH(QStringList, details);
    QFETCH(QString, sentence);
    // Builds the outcome and words it in one step, without a result around it. Sentences as
    // runMessage gives them for a whole run are tested further down.
    QCOMPARE(outcomeText(updateOutcome(outcome, details)), sentence);
}

void MessagesTest::everyUpdateOutcomeHasASentence()
{
    const QMetaEnum outcomes = QMetaEnum::fromType<UpdateNote>();
    // UpdateNote gets no exemption for a None entry: every name in the enum has to give text.
    // Three empty details are passed, as many as the longest row above uses. Because they are
    // empty, an entry passes only if its sentence has words of its own around them.
    for (int i = 0; i < outcomes.keyCount(); ++i)
        QVERIFY2(
            !outcomeText(updateOutcome(UpdateNote(outcomes.value(i)), { {}, {}, {} })).isEmpty(),
            outcomes.key(i));
}

// A folder may be named "%2"; it is shown as it is, and control characters in it are masked.
void MessagesTest::foldersAreShownAsTheyAre()
{
    // Goes through runMessage because the masking is part of what is tested. The folder "/srv/%2/"
    // keeps its %2 although the sentence is filled from numbered details, and the escape character
    // becomes a single question mark while the rest of the sequence, "[0m", stays. That gives
    // "/srv/%2/?[0mdb".
    UpdateResult result;
    // The hexadecimal escape in the literal ends at the bracket because that is no hexadecimal
    // digit. A letter from a to f or a digit directly after \x1b would be read as part of the
    // escape and change the character.
    result.ending.outcome = updateOutcome(
        UpdateNote::Installed, { QStringLiteral("7"), QStringLiteral("/srv/%2/\x1b[0mdb") });
    QCOMPARE(runMessage(result), QStringLiteral("Installed 7 signatures in /srv/%2/?[0mdb"));
}

// Each of these faults takes exactly one detail, so the column is a single string, and the body
// wraps it in a list.
void MessagesTest::wordsConfigOutcomes_data()
{
    QTest::addColumn<ConfigFault>("outcome");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("SettingsFileNotFound")
        << ConfigFault::SettingsFileNotFound << QStringLiteral("/etc/kiv.ini")
        << QStringLiteral("Settings file not found: /etc/kiv.ini");
    QTest::newRow("SettingsUnreadable")
        << ConfigFault::SettingsUnreadable << QStringLiteral("/etc/kiv.ini")
        << QStringLiteral("Cannot read the settings in /etc/kiv.ini");
    // Here the detail is the full name of a settings key and opens the sentence, while the two
    // rows above put the path of the settings file at the end.
    QTest::newRow("RetryForNotANumber")
        << ConfigFault::RetryForNotANumber << QStringLiteral("Scan/Kiv/Update/RetryFor")
        << QStringLiteral("Scan/Kiv/Update/RetryFor requires seconds as an unsigned integer");
}

void MessagesTest::wordsConfigOutcomes()
{
    QFETCH(ConfigFault, outcome);
    QFETCH(QString, detail);
    QFETCH(QString, sentence);
    QCOMPARE(outcomeText(configOutcome(outcome, { detail })), sentence);
}

// The column holds finished outcomes rather than enum entries, because some rows need more than a
// fault and its details: a checksum that cannot be read carries another outcome as its cause. The
// outcomes are therefore built while the table is filled, and the body has only to word them.
void MessagesTest::wordsSourceFaults_data()
{
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("Cancelled") << sourceOutcome(SourceFault::Cancelled)
                               << QStringLiteral("Cancelled");
    QTest::newRow("NotHttpAddress")
        << sourceOutcome(SourceFault::NotHttpAddress, { QStringLiteral("ftp://127.0.0.1/db.zip") })
        << QStringLiteral("Not an http or https address: ftp://127.0.0.1/db.zip");
    QTest::newRow("Unreachable") << sourceOutcome(SourceFault::Unreachable)
                                 << QStringLiteral("Cannot reach the update server");
    // Two entries for one event, depending on whether the total is known. With it the details are
    // the bytes received and then the total, "10 of 1000 bytes"; without it there is only the
    // first, and the sentence makes no claim about what is left.
    QTest::newRow("BrokeOff") << sourceOutcome(SourceFault::BrokeOff,
                                               { QStringLiteral("10"), QStringLiteral("1000") })
                              << QStringLiteral("The download broke off after 10 of 1000 bytes");
    QTest::newRow("BrokeOffWithoutLength")
        << sourceOutcome(SourceFault::BrokeOffWithoutLength, { QStringLiteral("10") })
        << QStringLiteral("The download broke off after 10 bytes");
    QTest::newRow("HttpStatus") << sourceOutcome(SourceFault::HttpStatus, { QStringLiteral("404") })
                                << QStringLiteral("The update server returned HTTP 404");
    QTest::newRow("TimedOut") << sourceOutcome(SourceFault::TimedOut)
                              << QStringLiteral("The update server timed out");
    QTest::newRow("InsecureRedirect") << sourceOutcome(SourceFault::InsecureRedirect)
                                      << QStringLiteral("Refusing an insecure download redirect");
    QTest::newRow("TooManyRedirects") << sourceOutcome(SourceFault::TooManyRedirects)
                                      << QStringLiteral("Too many download redirects");
    QTest::newRow("EncodedReply")
        << sourceOutcome(SourceFault::EncodedReply, { QStringLiteral("gzip") })
        << QStringLiteral("The update server sent an encoded reply (Content-Encoding: gzip)");
    QTest::newRow("TooLarge") << sourceOutcome(SourceFault::TooLarge)
                              << QStringLiteral("The download exceeds the permitted size");
    QTest::newRow("CannotWriteDownload") << sourceOutcome(SourceFault::CannotWriteDownload)
                                         << QStringLiteral("Cannot write the downloaded database");
    // The detail is the name of the variable and not what it holds, so the sentence tells the user
    // which setting to look at without printing the token.
    QTest::newRow("TokenUnsendable")
        << sourceOutcome(SourceFault::TokenUnsendable, { QStringLiteral("GITHUB_TOKEN") })
        << QStringLiteral("GITHUB_TOKEN holds characters a header cannot carry");
    QTest::newRow("TokenRefused") << sourceOutcome(SourceFault::TokenRefused)
                                  << QStringLiteral(
                                         "The update server refused the API token (HTTP 401)");
    // First the variable that names the proxy, then the scheme found in it. The schemes that would
    // have been accepted are fixed words of the sentence and have to be changed here if that text
    // does.
    QTest::newRow("ProxySchemeUnspoken")
        << sourceOutcome(SourceFault::ProxySchemeUnspoken,
                         { QStringLiteral("https_proxy"), QStringLiteral("socks4") })
        << QStringLiteral("The proxy in https_proxy has a scheme kiv-update does not speak: "
                          "socks4 (it speaks http and socks5)");
    QTest::newRow("NoSuchAsset") << sourceOutcome(
        SourceFault::NoSuchAsset, { QStringLiteral("current-database"), QStringLiteral("db.zip") })
                                 << QStringLiteral("The release current-database has no db.zip");
    QTest::newRow("InsecureAddress") << sourceOutcome(SourceFault::InsecureAddress)
                                     << QStringLiteral("Refusing an insecure download address");
    QTest::newRow("UnreadableRelease") << sourceOutcome(SourceFault::UnreadableRelease)
                                       << QStringLiteral("Cannot read the release");
    // A cause is joined with a colon and a space and keeps its capital letter: "Cannot read the
    // checksum" and "The update server returned HTTP 402" become one sentence. Two rows with
    // different causes show that the first half does not depend on the second, and that the
    // cause's own detail, 402, is filled in.
    QTest::newRow("ChecksumUnreadable, HTTP 402")
        << causedBy(sourceOutcome(SourceFault::ChecksumUnreadable),
                    sourceOutcome(SourceFault::HttpStatus, { QStringLiteral("402") }))
        << QStringLiteral("Cannot read the checksum: The update server returned HTTP 402");
    QTest::newRow("ChecksumUnreadable, too large")
        << causedBy(sourceOutcome(SourceFault::ChecksumUnreadable),
                    sourceOutcome(SourceFault::TooLarge))
        << QStringLiteral("Cannot read the checksum: The download exceeds the permitted size");
    QTest::newRow("NoMd5Checksum")
        << sourceOutcome(SourceFault::NoMd5Checksum, { QStringLiteral("http://127.0.0.1:8/notes") })
        << QStringLiteral("http://127.0.0.1:8/notes does not hold an MD5 checksum");
}

void MessagesTest::wordsSourceFaults()
{
    QFETCH(Outcome, outcome);
    QFETCH(QString, sentence);
    QCOMPARE(outcomeText(outcome), sentence);
}

// For the faults about a key, the second detail is a word for where the key came from. CommandLine
// is shown as --public-key, Settings as the settings key with its full name, and Either as both
// joined by "or". The rows spread the three words over the faults, so taking one away can leave an
// origin untested.
void MessagesTest::wordsSignatureFaults_data()
{
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("sentence");
    // The pieces shared by several expected sentences are kept once. The one called neither
    // already ends in "/keys/", so rows that use it add only the file name.
    const QString missing = QStringLiteral("/keys/missing.pub");
    const QString neither = QStringLiteral("Not a minisign public key or key file: /keys/");
    const QString settingsKey = QStringLiteral("the settings key Scan/Kiv/Update/PublicKey");
    QTest::newRow("KeyFileMissing, command line")
        << signatureOutcome(SignatureFault::KeyFileMissing,
                            { missing, QStringLiteral("CommandLine") })
        << neither + QStringLiteral("missing.pub (from --public-key): no such file");
    QTest::newRow("KeyFileMissing, settings")
        << signatureOutcome(SignatureFault::KeyFileMissing, { missing, QStringLiteral("Settings") })
        << neither + QStringLiteral("missing.pub (from ") + settingsKey
            + QStringLiteral("): no such file");
    // Spells its beginning out instead of using the shared piece, because the path is the folder
    // "/keys" itself, without the slash at the end. It is also the row for the origin Either.
    QTest::newRow("KeyPathNotAFile, either")
        << signatureOutcome(SignatureFault::KeyPathNotAFile,
                            { QStringLiteral("/keys"), QStringLiteral("Either") })
        << QStringLiteral("Not a minisign public key or key file: /keys (from --public-key or ")
            + settingsKey + QStringLiteral("): not a file");
    QTest::newRow("KeyFileUnreadable, command line")
        << signatureOutcome(SignatureFault::KeyFileUnreadable,
                            { QStringLiteral("/keys/locked.pub"), QStringLiteral("CommandLine") })
        << neither + QStringLiteral("locked.pub (from --public-key): cannot be read");
    // Has a shorter opening, "public key file" instead of "public key or key file", and no reason
    // after the bracket. The opening says it all: the file was found and read but holds no key.
    QTest::newRow("NotAKeyFile, settings")
        << signatureOutcome(SignatureFault::NotAKeyFile,
                            { QStringLiteral("/keys/notes.txt"), QStringLiteral("Settings") })
        << QStringLiteral("Not a minisign public key file: /keys/notes.txt (from ") + settingsKey
            + QLatin1Char(')');
    const QString notALine
        = QStringLiteral("Neither a minisign public key line nor a readable file: RWQgarbage");
    // The third detail is the length of the given text, "RWQgarbage" having 10 characters, and it
    // is handed over as text rather than counted from the first detail. The 56 it is compared with
    // is part of the sentence.
    QTest::newRow("KeyLineLength") << signatureOutcome(
        SignatureFault::KeyLineLength,
        { QStringLiteral("RWQgarbage"), QStringLiteral("CommandLine"), QStringLiteral("10") })
                                   << notALine
            + QStringLiteral(" (from --public-key): a key line has 56 characters, this one 10");
    QTest::newRow("KeyLineEncoding")
        << signatureOutcome(SignatureFault::KeyLineEncoding,
                            { QStringLiteral("RWQgarbage"), QStringLiteral("Settings") })
        << notALine + QStringLiteral(" (from ") + settingsKey
            + QStringLiteral("): the key line is not valid base64");
    QTest::newRow("KeyLineAlgorithm")
        << signatureOutcome(SignatureFault::KeyLineAlgorithm,
                            { QStringLiteral("RWQgarbage"), QStringLiteral("CommandLine") })
        << notALine
            + QStringLiteral(" (from --public-key): the key line does not hold an Ed25519 key");
    // A missing signature is worded by where it was looked for: at an address, among the assets of
    // a release, or beside a local file. All three begin with "The release is not signed", so a
    // reader or script can recognize the case by its start.
    QTest::newRow("NoSignatureAt")
        << signatureOutcome(SignatureFault::NoSignatureAt,
                            { QStringLiteral("https://example.org/db.zip.minisig") })
        << QStringLiteral(
               "The release is not signed: no signature at https://example.org/db.zip.minisig");
    QTest::newRow("NoSignatureAsset")
        << signatureOutcome(SignatureFault::NoSignatureAsset, { QStringLiteral("db.zip.minisig") })
        << QStringLiteral("The release is not signed: it has no asset db.zip.minisig");
    QTest::newRow("NoSignatureFile")
        << signatureOutcome(SignatureFault::NoSignatureFile,
                            { QStringLiteral("/srv/db.zip.minisig") })
        << QStringLiteral("The release is not signed: no signature file /srv/db.zip.minisig");
    QTest::newRow("CannotReadSignatureFile")
        << signatureOutcome(SignatureFault::CannotReadSignatureFile,
                            { QStringLiteral("/srv/db.zip.minisig") })
        << QStringLiteral("Cannot read the signature /srv/db.zip.minisig");
    // The cause comes from another layer: a signature fault caused by a source fault. The joined
    // sentence has the same form as for a checksum, which shows that causedBy does not depend on
    // both halves having the same kind of fault.
    QTest::newRow("SignatureUnreadable")
        << causedBy(signatureOutcome(SignatureFault::SignatureUnreadable),
                    sourceOutcome(SourceFault::HttpStatus, { QStringLiteral("500") }))
        << QStringLiteral("Cannot read the signature: The update server returned HTTP 500");
    // The key id of the signature comes first and that of the public key second. Different values
    // are used so that an exchange of the two, which would send the user looking for the wrong
    // key, fails the test.
    QTest::newRow("OtherKey")
        << signatureOutcome(SignatureFault::OtherKey,
                            { QStringLiteral("1A2B3C"), QStringLiteral("D4E5F6") })
        << QStringLiteral("The archive is signed by another key: key id 1A2B3C, but the public "
                          "key's id is D4E5F6");
    QTest::newRow("InvalidSignature") << signatureOutcome(SignatureFault::InvalidSignature)
                                      << QStringLiteral("The archive signature is not valid");
    QTest::newRow("ArchiveUnreadable") << signatureOutcome(SignatureFault::ArchiveUnreadable)
                                       << QStringLiteral("Cannot read the downloaded database");
    QTest::newRow("Cancelled") << signatureOutcome(SignatureFault::Cancelled)
                               << QStringLiteral("Cancelled");
}

void MessagesTest::wordsSignatureFaults()
{
    QFETCH(Outcome, outcome);
    QFETCH(QString, sentence);
    QCOMPARE(outcomeText(outcome), sentence);
}

// These are the short phrases of the request log, without host or address, because the log line
// names the request itself. wordsTheRequestLog_data builds its endings and connection errors from
// the same function, so a change of wording here changes those lines as well.
void MessagesTest::wordsRequestNotes_data()
{
    QTest::addColumn<RequestNote>("note");
    QTest::addColumn<QStringList>("details");
    QTest::addColumn<QString>("words");
    QTest::newRow("HttpStatus") << RequestNote::HttpStatus << QStringList { QStringLiteral("429") }
                                << QStringLiteral("HTTP 429");
    QTest::newRow("ConnectionRefused")
        << RequestNote::ConnectionRefused << QStringList() << QStringLiteral("Connection refused");
    QTest::newRow("ClosedByServer") << RequestNote::ClosedByServer << QStringList()
                                    << QStringLiteral("Connection closed by the server");
    QTest::newRow("HostNotFound") << RequestNote::HostNotFound << QStringList()
                                  << QStringLiteral("Host not found");
    QTest::newRow("TimedOut") << RequestNote::TimedOut << QStringList()
                              << QStringLiteral("Timed out");
    QTest::newRow("TlsHandshakeFailed") << RequestNote::TlsHandshakeFailed << QStringList()
                                        << QStringLiteral("TLS handshake failed");
    QTest::newRow("NetworkUnavailable") << RequestNote::NetworkUnavailable << QStringList()
                                        << QStringLiteral("Network unavailable");
    QTest::newRow("ProxyRefused") << RequestNote::ProxyRefused << QStringList()
                                  << QStringLiteral("Proxy refused the connection");
    QTest::newRow("ProxyClosed") << RequestNote::ProxyClosed << QStringList()
                                 << QStringLiteral("Proxy closed the connection");
    QTest::newRow("ProxyNotFound")
        << RequestNote::ProxyNotFound << QStringList() << QStringLiteral("Proxy not found");
    QTest::newRow("ProxyTimedOut")
        << RequestNote::ProxyTimedOut << QStringList() << QStringLiteral("Proxy timed out");
    QTest::newRow("ProxyAuthenticationRequired")
        << RequestNote::ProxyAuthenticationRequired << QStringList()
        << QStringLiteral("Proxy requires authentication");
    // A network error without a phrase of its own is shown by its number, passed as the one
    // detail.
    QTest::newRow("OtherNetworkError")
        << RequestNote::OtherNetworkError << QStringList { QStringLiteral("99") }
        << QStringLiteral("Network error 99");
}

void MessagesTest::wordsRequestNotes()
{
    QFETCH(RequestNote, note);
    QFETCH(QStringList, details);
    // QTEST compares with the column named in its second argument, so that column needs no QFETCH.
    // A failure prints both texts together with the name of the row.
    QTEST(outcomeText(requestOutcome(note, details)), "words");
}

// These are the detail lines for a failed transfer: who was being talked to, what went wrong, and
// the request in brackets. The body supplies the same host, method and address for every row, so a
// row holds only what differs.
void MessagesTest::wordsRequestFailures_data()
{
    QTest::addColumn<RequestFailure>("failure");
    // Empty when the failure has nothing to add; the body then passes three details instead of
    // four.
    QTest::addColumn<QString>("more"); // what the failure names after the request
    QTest::addColumn<QString>("words");
    // Takes plain literals to keep the rows short and converts them from Latin-1, which is enough
    // while the texts stay ASCII. All cells of a row pass through here, so the order of the
    // columns matters in one place only.
    const auto row = [](const char *name, RequestFailure failure, const char *more,
                        const char *words) {
        QTest::newRow(name) << failure << QString::fromLatin1(more) << QString::fromLatin1(words);
    };
    row("Answered", RequestFailure::Answered, "", "h.example:80 (GET http://h.example/db.zip)");
    row("HttpStatus", RequestFailure::HttpStatus, "404",
        "h.example:80: HTTP 404 (GET http://h.example/db.zip)");
    // The host is given again, without its port, because a name lookup concerns the bare name. The
    // line therefore shows both "h.example:80" and "h.example".
    row("HostNotFound", RequestFailure::HostNotFound, "h.example",
        "h.example:80: name lookup failed for h.example (GET http://h.example/db.zip)");
    row("ConnectionRefused", RequestFailure::ConnectionRefused, "",
        "h.example:80: connection refused (GET http://h.example/db.zip)");
    row("ConnectionTimedOut", RequestFailure::ConnectionTimedOut, "",
        "h.example:80: connection timed out (GET http://h.example/db.zip)");
    // The waiting time is handed over as milliseconds in text form and shown as it is, without
    // conversion to seconds.
    row("NoData", RequestFailure::NoData, "30000",
        "h.example:80: no data for 30000 ms (GET http://h.example/db.zip)");
    row("ConnectionClosed", RequestFailure::ConnectionClosed, "",
        "h.example:80: connection closed (GET http://h.example/db.zip)");
    row("TlsUntrusted", RequestFailure::TlsUntrusted, "",
        "h.example:80: TLS: certificate not trusted (GET http://h.example/db.zip)");
    row("TlsHostnameMismatch", RequestFailure::TlsHostnameMismatch, "",
        "h.example:80: TLS: hostname mismatch (GET http://h.example/db.zip)");
    row("TlsExpired", RequestFailure::TlsExpired, "",
        "h.example:80: TLS: certificate expired (GET http://h.example/db.zip)");
    row("TlsNotYetValid", RequestFailure::TlsNotYetValid, "",
        "h.example:80: TLS: certificate not yet valid (GET http://h.example/db.zip)");
    row("TlsHandshakeFailed", RequestFailure::TlsHandshakeFailed, "",
        "h.example:80: TLS: handshake failed (GET http://h.example/db.zip)");
    row("NetworkUnavailable", RequestFailure::NetworkUnavailable, "",
        "h.example:80: network unavailable (GET http://h.example/db.zip)");
    // For the proxy entries the first detail is still "h.example:80", but the line puts the word
    // proxy before it. The entry alone decides whether the host is read as the server or the
    // proxy, so a caller has to pass the proxy's address with these entries.
    row("ProxyRefused", RequestFailure::ProxyRefused, "",
        "proxy h.example:80: connection refused (GET http://h.example/db.zip)");
    row("ProxyNotFound", RequestFailure::ProxyNotFound, "h.example",
        "proxy h.example:80: name lookup failed for h.example (GET http://h.example/db.zip)");
    row("ProxyClosed", RequestFailure::ProxyClosed, "",
        "proxy h.example:80: connection closed (GET http://h.example/db.zip)");
    row("ProxyTimedOut", RequestFailure::ProxyTimedOut, "",
        "proxy h.example:80: timed out (GET http://h.example/db.zip)");
    row("ProxyAuthenticationRequired", RequestFailure::ProxyAuthenticationRequired, "",
        "proxy h.example:80: authentication required (GET http://h.example/db.zip)");
    row("ProxyNetworkError", RequestFailure::ProxyNetworkError, "99",
        "proxy h.example:80: network error 99 (GET http://h.example/db.zip)");
    row("OtherNetworkError", RequestFailure::OtherNetworkError, "99",
        "h.example:80: network error 99 (GET http://h.example/db.zip)");
}

void MessagesTest::wordsRequestFailures()
{
    QFETCH(RequestFailure, failure);
    QFETCH(QString, more);
    QStringList details { QStringLiteral("h.example:80"), QStringLiteral("GET"),
                          QStringLiteral("http://h.example/db.zip") };
    // Without this test a row with nothing to add would pass a fourth, empty detail. Callers such
    // as detailIsNoPartOfTheSentence pass three, and that is the form to be tested.
    if (!more.isEmpty())
        details.append(more);
    QTEST(outcomeText(requestFailureOutcome(failure, details)), "words");
}

// The column holds only the reason; the sentence in front of it is added by the test body. The
// phrases begin in lower case because they continue a sentence after a colon.
void MessagesTest::wordsSystemErrors_data()
{
    QTest::addColumn<SystemError>("error");
    QTest::addColumn<QStringList>("details");
    QTest::addColumn<QString>("words"); // after "Cannot replace /srv/kivscan/db: "
    // Beyond naming the error, this text and the one for Busy tell the user what may lie behind it
    // or what to do instead. The hint is part of the wording and needs no detail.
    QTest::newRow("NotPermitted")
        << SystemError::NotPermitted << QStringList()
        << QStringLiteral(
               "operation not permitted (the folder may be immutable: lsattr -d shows an i)");
    QTest::newRow("AccessDenied") << SystemError::AccessDenied << QStringList()
                                  << QStringLiteral("permission denied");
    QTest::newRow("Busy") << SystemError::Busy << QStringList()
                          << QStringLiteral("busy: a mount point cannot be replaced; replace what "
                                            "it holds, or mount the file system elsewhere");
    QTest::newRow("ReadOnlyFileSystem") << SystemError::ReadOnlyFileSystem << QStringList()
                                        << QStringLiteral("read-only file system");
    QTest::newRow("NoSpace") << SystemError::NoSpace << QStringList()
                             << QStringLiteral("no space left on the device");
    // The system's own description is the whole text here, so the detail and the expected words
    // are the same string.
    QTest::newRow("Other") << SystemError::Other
                           << QStringList { QStringLiteral("too many levels of symbolic links") }
                           << QStringLiteral("too many levels of symbolic links");
}

// The reason ends the sentence of the folder it is about.
void MessagesTest::wordsSystemErrors()
{
    QFETCH(SystemError, error);
    QFETCH(QStringList, details);
    QFETCH(QString, words);
    // Uses the entry that ends after the path, so that the reason follows directly. For
    // AccessDenied the whole reads "Cannot replace /srv/kivscan/db: permission denied". This also
    // tests that an update outcome can have a system outcome as its cause.
    const Outcome outcome = causedBy(
        updateOutcome(UpdateNote::CannotReplaceFolder, { QStringLiteral("/srv/kivscan/db") }),
        systemOutcome(error, details));
    QCOMPARE(outcomeText(outcome), QStringLiteral("Cannot replace /srv/kivscan/db: ") + words);
}

void MessagesTest::everySourceOutcomeHasASentence()
{
    // The enum is named explicitly, which leaves the compiler to pick the function taking that
    // enum and a list of details. A default argument does not travel through a function pointer,
    // so the helper always passes the list itself.
    checkEveryEntryIsWorded<SourceFault>(&sourceOutcome);
    checkEveryEntryIsWorded<SignatureFault>(&signatureOutcome);
    checkEveryEntryIsWorded<RequestNote>(&requestOutcome);
    checkEveryEntryIsWorded<RequestFailure>(&requestFailureOutcome);
    // Other is the system's own text, its one detail.
    checkEveryEntryIsWorded<SystemError>([](SystemError error, const QStringList &) {
        // With the helper's empty list Other would have no text and fail, so the helper's list is
        // ignored and a sample is passed for all entries. None receives it as well and still has
        // to stay without words. The lambda must not capture anything, or it could not become the
        // function pointer that the helper takes.
        return systemOutcome(error, { QStringLiteral("no such device") });
    });
}

// The message of a failed transfer stays the sentence it always was, whatever its detail says;
// the detail is found on the outcome or on its cause.
void MessagesTest::detailIsNoPartOfTheSentence()
{
    // Follows one failure as it is passed upwards: the refused connection becomes the detail of
    // "Cannot reach the update server", and that in turn the cause of "Cannot read the checksum".
    // At each step the sentence is compared, to show that the detail has not slipped into it.
    const Outcome detail
        = requestFailureOutcome(RequestFailure::ConnectionRefused,
                                { QStringLiteral("127.0.0.1:8702"), QStringLiteral("GET"),
                                  QStringLiteral("http://127.0.0.1:8702/db.zip.md5") });
    const Outcome fetched = withDetail(sourceOutcome(SourceFault::Unreachable), detail);
    QCOMPARE(outcomeText(fetched), QStringLiteral("Cannot reach the update server"));
    const Outcome checksum = causedBy(sourceOutcome(SourceFault::ChecksumUnreadable), fetched);
    QCOMPARE(outcomeText(checksum),
             QStringLiteral("Cannot read the checksum: Cannot reach the update server"));
    // The outer outcome was given no detail of its own, so the one returned has to come from its
    // cause. The comparison is of whole outcomes, not of their texts.
    QCOMPARE(detailOf(checksum), detail);
    // Where there is no detail the answer is an empty Outcome, so a caller can ask without testing
    // first.
    QCOMPARE(detailOf(sourceOutcome(SourceFault::Unreachable)), Outcome());
    UpdateResult result;
    // The result takes the outcome and its detail as two separate members, and both have to be
    // filled. The message stays the short sentence, while failureDetailText gives the technical
    // line, here without the program name that a text report puts in front.
    result.ending.outcome = checksum;
    result.ending.failureDetail = detailOf(checksum);
    QCOMPARE(runMessage(result),
             QStringLiteral("Cannot read the checksum: Cannot reach the update server"));
    QCOMPARE(failureDetailText(result),
             QStringLiteral("127.0.0.1:8702: connection refused (GET "
                            "http://127.0.0.1:8702/db.zip.md5)"));
}

// An address may hold "%2" of its own, percent-encoded; it is not a place for another detail.
void MessagesTest::detailsAreFilledInOnce()
{
    // Shows why the details must go in together. Filled one after the other with QString::arg,
    // "v1%2F2" would go in first, and its own %2 would then be taken for the place of the second
    // detail: "The release v1db%201.zipF2 has no db%201.zip". The expected sentence leaves both
    // names untouched.
    const Outcome outcome = sourceOutcome(
        SourceFault::NoSuchAsset, { QStringLiteral("v1%2F2"), QStringLiteral("db%201.zip") });
    QCOMPARE(outcomeText(outcome), QStringLiteral("The release v1%2F2 has no db%201.zip"));
}

void MessagesTest::runMessagePrefersTheOutcome()
{
    // A result that nothing has been written to gives an empty message and not a placeholder.
    UpdateResult result;
    QCOMPARE(runMessage(result), QString());
    // The same result is then given outcomes of two layers in turn. Each message has to follow the
    // current outcome, with nothing left of the earlier one, and the ZIP sentence keeps its full
    // stop on the way through.
    result.ending.outcome = zipOutcome(ZipFault::NoSignatures);
    QCOMPARE(runMessage(result),
             QStringLiteral("The staged database contains no usable signatures."));
    result.ending.outcome = updateOutcome(UpdateNote::UpToDate);
    QCOMPARE(runMessage(result), QStringLiteral("The database is up to date"));
}

// Details from outside reach the report with their control characters masked, as the sentences
// of the steps that ended the run did.
void MessagesTest::runMessageMasksTheDetails()
{
    // Each control character becomes one question mark: the line break in "v\n1" gives "v?1" and
    // the escape character in the asset name gives "db?.zip". An unmasked line break would split a
    // message that is meant to be a single line.
    UpdateResult result;
    result.ending.outcome = sourceOutcome(SourceFault::NoSuchAsset,
                                          { QStringLiteral("v\n1"), QStringLiteral("db\x1b.zip") });
    QCOMPARE(runMessage(result), QStringLiteral("The release v?1 has no db?.zip"));
}

void MessagesTest::wordsTheRequestLog_data()
{
    QTest::addColumn<RequestRecord>("record");
    QTest::addColumn<QString>("line");
    // Fills a record from plain values in the order in which the log line shows most of them. The
    // last two arguments have the same type, so exchanging bytes and milliseconds would compile;
    // the rows use different numbers for the two, and the comparison then fails.
    const auto record
        = [](RequestMethod method, const char *address, const char *proxy, const Outcome &ending,
             const Outcome &connectionError, qint64 bytes, qint64 elapsedMs) {
              RequestRecord made;
              made.method = method;
              made.address = QString::fromLatin1(address);
              made.proxy = QString::fromLatin1(proxy);
              made.ending = ending;
              made.connectionError = connectionError;
              made.bytes = bytes;
              made.elapsedMs = elapsedMs;
              return made;
          };
    // An HTTP status is itself an outcome, a request note with the code as its detail. The record
    // can thus hold either a status or the program's own reason in the same member.
    const auto status = [](const char *code) {
        return requestOutcome(RequestNote::HttpStatus, { QString::fromLatin1(code) });
    };
    const RequestMethod get = RequestMethod::Get;
    // An empty proxy string means a direct connection and is written as "(direct)"; a given one
    // appears as "(proxy ...)" with its scheme and port, as in the next two rows.
    QTest::newRow("direct, HTTP 200")
        << record(get, "https://api.example.org/repos/o/r/releases/latest", "", status("200"),
                  Outcome(), 512, 40)
        << QStringLiteral("GET https://api.example.org/repos/o/r/releases/latest (direct): "
                          "HTTP 200, 512 bytes, 40 ms");
    QTest::newRow("HEAD through an http proxy")
        << record(RequestMethod::Head, "http://kiv-test.invalid/db.zip", "http://127.0.0.1:3128",
                  status("302"), Outcome(), 0, 3)
        << QStringLiteral("HEAD http://kiv-test.invalid/db.zip (proxy http://127.0.0.1:3128): "
                          "HTTP 302, 0 bytes, 3 ms");
    QTest::newRow("through a socks5 proxy")
        << record(get, "https://example.org/db.zip", "socks5://10.0.0.1:1080", status("404"),
                  Outcome(), 10, 7)
        << QStringLiteral("GET https://example.org/db.zip (proxy socks5://10.0.0.1:1080): "
                          "HTTP 404, 10 bytes, 7 ms");
    // No reply came, so the ending is an empty Outcome and the connection error stands alone. The
    // line must not show an empty place or a stray comma where the status would be.
    QTest::newRow("no status")
        << record(get, "http://127.0.0.1:1/db.zip", "", Outcome(),
                  requestOutcome(RequestNote::ConnectionRefused), 0, 1)
        << QStringLiteral("GET http://127.0.0.1:1/db.zip (direct): Connection refused, 0 bytes, "
                          "1 ms");
    // Both parts are present: the server answered with 200, and the connection closed during the
    // body. The line gives the status first and the error after it, so that a 200 is not mistaken
    // for a complete download; the 400 bytes show how far it got.
    QTest::newRow("body broken off")
        << record(get, "http://127.0.0.1:8/db.zip", "", status("200"),
                  requestOutcome(RequestNote::ClosedByServer), 400, 9)
        << QStringLiteral("GET http://127.0.0.1:8/db.zip (direct): HTTP 200, Connection closed by "
                          "the server, 400 bytes, 9 ms");
    // When the program itself ends the request, its reason takes the place of the status, worded
    // by the source layer, and there is no connection error. The following two rows have the same
    // form, the last of them with a detail inside the reason.
    QTest::newRow("ended by the program")
        << record(get, "http://127.0.0.1:8/big", "", sourceOutcome(SourceFault::TooLarge),
                  Outcome(), 5001, 2)
        << QStringLiteral("GET http://127.0.0.1:8/big (direct): The download exceeds the "
                          "permitted size, 5001 bytes, 2 ms");
    QTest::newRow("timed out")
        << record(get, "http://127.0.0.1:8/slow", "", sourceOutcome(SourceFault::TimedOut),
                  Outcome(), 0, 200)
        << QStringLiteral("GET http://127.0.0.1:8/slow (direct): The update server timed out, "
                          "0 bytes, 200 ms");
    QTest::newRow("encoded reply")
        << record(get, "http://127.0.0.1:8/doc", "",
                  sourceOutcome(SourceFault::EncodedReply, { QStringLiteral("gzip") }), Outcome(),
                  0, 4)
        << QStringLiteral("GET http://127.0.0.1:8/doc (direct): The update server sent an encoded "
                          "reply (Content-Encoding: gzip), 0 bytes, 4 ms");
    // The address contains the characters %2 as part of an encoded slash and has to come out
    // unchanged, although the line is put together from several values. The row also fixes that
    // the unit stays "bytes" for a count of one.
    QTest::newRow("address holding %2 of an encoded slash")
        << record(get, "http://127.0.0.1:8/api/v3/repos/o/r/releases/tags/v1%2F2", "",
                  status("404"), Outcome(), 1, 8)
        << QStringLiteral("GET http://127.0.0.1:8/api/v3/repos/o/r/releases/tags/v1%2F2 (direct): "
                          "HTTP 404, 1 bytes, 8 ms");
}

void MessagesTest::wordsTheRequestLog()
{
    QFETCH(RequestRecord, record);
    // The whole line is compared, including the commas, so a change in its layout fails every row
    // and not just one. The line has no line break at its end.
    QTEST(requestLogLine(record), "line");
}

// The pause before a retry has a log line of its own, separate from the record of the request that
// failed. It names only the delay, in the milliseconds it was given.
void MessagesTest::wordsARetryInTheLog()
{
    QCOMPARE(retryLogLine(250), QStringLiteral("retrying in 250 ms"));
}

// The class with Q_OBJECT is defined in a .cpp file, so the code that moc generates for it has to
// be included here, after the class. Without that include the meta-object is not defined and the
// program does not link.
KIV_TEST_CLASS(MessagesTest)

#include "MessagesTest.moc"
