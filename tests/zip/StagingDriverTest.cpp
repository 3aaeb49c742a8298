/*
 * Exercises the extraction of an archive into a staging folder from end to end: the bounds on the
 * archive's size, the state the staging folder must be in, which files count as signatures, and
 * what remains after a failure or a cancellation. Most tests build an archive in memory and run it
 * through an ExtractionSandbox, which supplies the paths; some call extractArchiveAt themselves to
 * control its arguments. The last two work on StagedTree directly, because they need a db folder
 * that is already there, and a full extraction refuses a staging folder with anything in it.
 */
#include "ArchiveBuilders.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"
#include "zip/DatabaseArchive.h"
#include "zip/DatabaseLayout.h"
#include "zip/StagedTree.h"
#include "zip/ZipFaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

const ZipFault NoDb = ZipFault::NoDatabaseFolder;
const ZipFault BadSize = ZipFault::ArchiveSizeOutOfBounds;
const ZipFault NotEmpty = ZipFault::StagingFolderNotEmpty;
const ZipFault NoSignatures = ZipFault::NoSignatures;
const ZipFault Cancelled = ZipFault::Cancelled;

// False when the file cannot be opened or takes fewer bytes than given. The file is closed on
// return, so an extraction that follows reads the whole content.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A sparse file of `size` bytes that ends in an empty end record.
bool writeSparseArchive(const QString &path, qint64 size)
{
    QFile file(path);
    ZipWriter empty;
    // The directory is empty and would lie right before the 22-byte end record, so its offset is
    // the size less 22: 0 for an archive of 22 bytes, 268435434 for one of 256 MiB.
    empty.endDirectoryOffset = quint32(size - 22);
    const QByteArray end = empty.toByteArray();
    // Resizing first sets the full length without writing the content; only the end record is then
    // written, over the last bytes.
    return file.open(QIODevice::WriteOnly) && file.resize(size) && file.seek(size - end.size())
        && file.write(end) == end.size();
}

QByteArray tenMembersWithLastBroken()
{
    ZipWriter writer;
    for (int i = 1; i <= 9; ++i)
        writer.addFile(QStringLiteral("db/PE/m%1.sg").arg(i), QByteArray("member ").repeated(i));
    // The entry is changed inside the writer before the archive is built. One flipped bit is
    // enough for the checksum not to match, while the nine members before it stay sound.
    writer.addFile(QStringLiteral("db/PE/m10.sg"), "tenth").crc ^= 1;
    return writer.toByteArray();
}

} // namespace

class StagingDriverTest : public QObject
{
    Q_OBJECT

private slots:
    void archiveSizeBounds_data();
    void archiveSizeBounds();
    void missingArchive();
    void noDbMembersLeavesStagingUntouched();
    void makesPrivateStagedDb();
    void refusesUnusableStagingFolder_data();
    void refusesUnusableStagingFolder();
    void countsSignatureFiles();
    void isSignatureFile_data();
    void isSignatureFile();
    void foldersOnlyHaveNoSignatures();
    void failureRemovesEarlierMembers();
    void cancellationAtEveryPoint();
    void worksWithoutOutPointers();
    void refusesLinkInStagedFolder();
    void refusesExistingStagedFile_data();
    void refusesExistingStagedFile();
};

void StagingDriverTest::archiveSizeBounds_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<ZipFault>("fault");
    // Both bounds are inclusive: 22 bytes is a bare end record and 268435456 is 256 * 1024 * 1024.
    // The rows within them still fail, but with NoDb, which shows that the size was accepted and
    // the empty directory was read.
    QTest::newRow("21 bytes") << qint64(21) << BadSize;
    QTest::newRow("22 bytes") << qint64(22) << NoDb;
    QTest::newRow("256 MiB") << qint64(268435456) << NoDb;
    QTest::newRow("256 MiB and one byte") << qint64(268435457) << BadSize;
}

void StagingDriverTest::archiveSizeBounds()
{
    QFETCH(qint64, size);
    QFETCH(ZipFault, fault);
    ExtractionSandbox sandbox;
    // A file this short has no room for an end record, and the offset of size less 22 would be
    // negative, so plain zero bytes are written instead.
    if (size < 22)
        QVERIFY(writeFile(sandbox.archivePath(), QByteArray(int(size), '\0')));
    else
        QVERIFY(writeSparseArchive(sandbox.archivePath(), size));
    const ExtractionOutcome outcome = sandbox.extractFile(sandbox.archivePath());
    QCOMPARE(outcome.fault, fault);
    QCOMPARE(outcome.status, StatusFailed);
    QCOMPARE(ExtractionSandbox::tree(sandbox.stagingPath()), QStringList());
}

void StagingDriverTest::missingArchive()
{
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome
        = sandbox.extractFile(sandbox.root() + QStringLiteral("/none.zip"));
    QCOMPARE(outcome.fault, ZipFault::CannotOpenArchive);
    QCOMPARE(outcome.status, StatusFailed);
    QCOMPARE(outcome.count, 0u);
}

void StagingDriverTest::noDbMembersLeavesStagingUntouched()
{
    ZipWriter writer;
    writer.addFile(QStringLiteral("docs/readme.txt"), "text");
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extract(writer.toByteArray());
    QCOMPARE(outcome.fault, NoDb);
    // The whole root is compared, not just the staging folder, so a stray file beside the archive
    // would fail the test too.
    QCOMPARE(ExtractionSandbox::tree(sandbox.root()),
             (QStringList { QStringLiteral("archive.zip"), QStringLiteral("staging/") }));
}

void StagingDriverTest::makesPrivateStagedDb()
{
    ExtractionSandbox sandbox;
    QVERIFY(writeFile(sandbox.archivePath(), soundArchive().toByteArray()));
    const QString staging = sandbox.stagingPath();
    quint32 count = 0;
    // Starts from a wrong value on purpose: the comparison with None passes only if a successful
    // run resets the fault.
    ZipFault fault = ZipFault::Cancelled;
    // The staging folder does not exist yet at this point; the extraction makes it, along with db.
    QCOMPARE(
        extractArchiveAt(sandbox.archivePath(), staging, QString(), &count, nullptr, &fault, {}),
        ExitCode::Ok);
    QCOMPARE(fault, ZipFault::None);
    QCOMPARE(count, 1u);
    QCOMPARE(ExtractionSandbox::tree(staging),
             (QStringList { QStringLiteral("db/"), QStringLiteral("db/a.sg") }));
#ifndef Q_OS_WIN // Windows folders take the access list their parent hands down
    const QFileDevice::Permissions owner
        = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
        | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
        | QFileDevice::ExeOther;
    const QFileDevice::Permissions actual
        = QFileInfo(staging + QStringLiteral("/db")).permissions();
    // The mask drops the bits Qt reports for the current user, which would otherwise spoil the
    // comparison. What is left must be read, write and search for the owner and nothing for group
    // or others.
    QCOMPARE(actual & (owner | others), owner);
#endif
}

// Each row is an entry that a careless emptiness test could miss: a default listing leaves out
// hidden files, and an existence test follows a dangling link and says no.
void StagingDriverTest::refusesUnusableStagingFolder_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("hidden file inside") << QStringLiteral("hidden");
    QTest::newRow("dangling link inside") << QStringLiteral("link-inside");
    QTest::newRow("empty folder inside") << QStringLiteral("folder-inside");
}

void StagingDriverTest::refusesUnusableStagingFolder()
{
    QFETCH(QString, setup);
    ExtractionSandbox sandbox;
    QVERIFY(writeFile(sandbox.archivePath(), soundArchive().toByteArray()));
    const QString root = sandbox.root();
    const QString staging = sandbox.stagingPath();
    if (setup == QLatin1String("hidden"))
        QVERIFY(QDir().mkdir(staging) && writeFile(staging + QStringLiteral("/.hidden"), "x"));
    else if (setup == QLatin1String("link-inside"))
        QVERIFY(QDir().mkdir(staging)
                && QFile::link(root + QStringLiteral("/missing"), staging + QStringLiteral("/l")));
    else
        QVERIFY(QDir().mkpath(staging + QStringLiteral("/sub")));
    // Taken after the setup, so that the comparison at the end proves a refusal neither removes
    // what it found nor adds anything of its own.
    const QStringList before = ExtractionSandbox::tree(root);
    ZipFault error = ZipFault::None;
    // The folder is the caller's to provide; the archive is not at fault.
    QCOMPARE(
        extractArchiveAt(sandbox.archivePath(), staging, QString(), nullptr, nullptr, &error, {}),
        ExitCode::DatabaseError);
    QCOMPARE(error, NotEmpty);
    QCOMPARE(ExtractionSandbox::tree(root), before);
}

void StagingDriverTest::countsSignatureFiles()
{
    ZipWriter writer;
    // Five of the eight count: two directly in PE, two directly in db and one in PE/DOTNET. The
    // .txt file, the unknown folder Other and the unknown subfolder old do not, yet all eight are
    // unpacked.
    for (const char *name : { "db/PE/x", "db/PE/x.SG", "db/a.sg", "db/.sg", "db/PE/DOTNET/y.sg",
                              "db/PE/x.txt", "db/Other/x.sg", "db/PE/old/x.sg" })
        writer.addFile(QString::fromLatin1(name), name);
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extract(writer.toByteArray());
    QCOMPARE(outcome.status, StatusOk);
    QCOMPARE(outcome.count, 5u);
    QCOMPARE(ExtractionSandbox::files(sandbox.stagingPath()).size(), 8);
}

void StagingDriverTest::isSignatureFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("counted");
    // A counted file has the suffix sg in any letter case, or an empty one or none, and lies
    // directly in db, in a type folder or in PE/DOTNET. "db/x." can only be asked here, since the
    // path rules refuse a segment that ends in a dot.
    const QStringList counted
        = { QStringLiteral("db/PE/x"),           QStringLiteral("db/PE/x.SG"),
            QStringLiteral("db/a.sg"),           QStringLiteral("db/.sg"),
            QStringLiteral("db/PE/DOTNET/y.sg"), QStringLiteral("db/x."),
            QStringLiteral("db/ISO9660/a.Sg"),   QStringLiteral("db/JavaClass/b") };
    // Folder names, unlike the suffix, are matched by exact letter case, so pe is not PE; DOTNET
    // is known below PE but not directly below db.
    const QStringList ignored
        = { QStringLiteral("db/pe/x.sg"),    QStringLiteral("db/PE/x.txt"),
            QStringLiteral("db/Other/x.sg"), QStringLiteral("db/PE/old/x.sg"),
            QStringLiteral("db/PE/x.sgx"),   QStringLiteral("db/DOTNET/y.sg") };
    for (const QString &path : counted)
        QTest::newRow(qPrintable(path)) << path << true;
    for (const QString &path : ignored)
        QTest::newRow(qPrintable(path)) << path << false;
}

void StagingDriverTest::isSignatureFile()
{
    QFETCH(QString, path);
    QFETCH(bool, counted);
    // The leading :: is needed because this slot has the same name as the function under test and
    // would hide it.
    QCOMPARE(::isSignatureFile(path), counted);
}

// The db folder is present here, so the fault is the lack of signatures and not NoDb.
void StagingDriverTest::foldersOnlyHaveNoSignatures()
{
    ZipWriter writer;
    writer.addDirectory(QStringLiteral("db/"));
    writer.addDirectory(QStringLiteral("db/PE/"));
    writer.addDirectory(QStringLiteral("db/PE/DOTNET/"));
    verifyOutcome(writer.toByteArray(), StatusFailed, NoSignatures);
}

void StagingDriverTest::failureRemovesEarlierMembers()
{
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extract(tenMembersWithLastBroken());
    QCOMPARE(outcome.fault, ZipFault::SizeOrChecksumMismatch);
    QCOMPARE(outcome.status, StatusFailed);
    // The staging folder itself must survive the clean-up; only what was put into it goes.
    QVERIFY(QFileInfo(sandbox.stagingPath()).isDir());
    QCOMPARE(ExtractionSandbox::tree(sandbox.stagingPath()), QStringList());
    QVERIFY(sandbox.leftNothing());
}

// Cancelling at the n-th poll, for every poll the extraction makes, always ends with Cancelled
// and no staged db; once the check stops saying yes, the same archive extracts.
void StagingDriverTest::cancellationAtEveryPoint()
{
    ZipWriter writer;
    writer.addDirectory(QStringLiteral("db/"));
    // One large deflated member, one small stored one and one outside db, so that the polls fall
    // into different kinds of work.
    writer.addFile(QStringLiteral("db/PE/a.sg"), QByteArray(200000, 'a'));
    writer.addFile(QStringLiteral("db/PE/DOTNET/b.sg"), "b", false);
    writer.addFile(QStringLiteral("docs/readme"), "outside");
    const QByteArray archive = writer.toByteArray();
    // The loop has no bound of its own. If a run makes n polls, the rounds 1 to n are cancelled
    // and round n + 1 is never told to stop, so it succeeds and breaks out.
    for (int cancelAt = 1;; ++cancelAt) {
        int polls = 0;
        // With >= the answer stays yes after the first yes, however often it is asked again.
        const CancelCheck check = [&] { return ++polls >= cancelAt; };
        ExtractionSandbox sandbox;
        const ExtractionOutcome outcome = sandbox.extract(archive, check);
        if (outcome.status == StatusOk) {
            // Guards against a loop that ends too early: success in round 11 or later means that
            // at least ten polls were made and each was cancelled in turn.
            QVERIFY2(cancelAt > 10, "fewer polls than members, folder levels and passes");
            // The member outside db is not counted.
            QCOMPARE(outcome.count, 2u);
            break;
        }
        QCOMPARE(outcome.status, StatusCancelled);
        QCOMPARE(outcome.fault, Cancelled);
        QCOMPARE(outcome.count, 0u);
        QVERIFY(sandbox.leftNothing());
    }
}

// Passes null for every out pointer, once each for a run that succeeds, one that fails and one
// that is cancelled; the exit code alone then has to tell them apart.
void StagingDriverTest::worksWithoutOutPointers()
{
    ExtractionSandbox sandbox;
    QVERIFY(writeFile(sandbox.archivePath(), soundArchive().toByteArray()));
    QCOMPARE(extractArchiveAt(sandbox.archivePath(), sandbox.stagingPath(), QString(), nullptr,
                              nullptr, nullptr, {}),
             ExitCode::Ok);
    QVERIFY(QFileInfo(sandbox.stagingPath() + QStringLiteral("/db/a.sg")).isFile());
    // The first run left db behind, and a staging folder with content would be refused before the
    // broken archive is judged. The third run needs no such step, because a failed run leaves the
    // folder empty.
    QVERIFY(QDir(sandbox.stagingPath()).removeRecursively());
    QVERIFY(writeFile(sandbox.archivePath(), tenMembersWithLastBroken()));
    QCOMPARE(extractArchiveAt(sandbox.archivePath(), sandbox.stagingPath(), QString(), nullptr,
                              nullptr, nullptr, {}),
             ExitCode::VerificationFailed);
    QVERIFY(sandbox.leftNothing());
    const CancelCheck always = [] { return true; };
    QCOMPARE(extractArchiveAt(sandbox.archivePath(), sandbox.stagingPath(), QString(), nullptr,
                              nullptr, nullptr, always),
             ExitCode::Cancelled);
}

// A link standing where a member's folder belongs is never followed.
void StagingDriverTest::refusesLinkInStagedFolder()
{
    ExtractionSandbox sandbox;
    const QString staging = sandbox.stagingPath();
    const QString outside = sandbox.root() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(staging + QStringLiteral("/db")) && QDir().mkdir(outside));
    QVERIFY(QFile::link(outside, staging + QStringLiteral("/db/PE")));
    ZipFault error = ZipFault::None;
    const CancelCheck never;
    ZipFaultRecorder faults(&error, never);
    FolderHandle stagingFolder;
    QCOMPARE(FolderHandle::open(staging, stagingFolder), FolderHandle::Open::Opened);
    StagedTree tree(stagingFolder, faults);
    // The link is met at db/PE, in the middle of the path, so the walk has to stop there; making
    // DOTNET through it would create a folder outside staging.
    QVERIFY(!tree.ensureFolders(QStringLiteral("db/PE/DOTNET")));
    QCOMPARE(error, ZipFault::UnsafeStagedFolder);
    QVERIFY(!QFileInfo::exists(outside + QStringLiteral("/DOTNET")));
    // A refusal does not spoil the tree: the same object still makes other folders, here two
    // levels below the db that already existed.
    QVERIFY(tree.ensureFolders(QStringLiteral("db/ELF/x")));
    QVERIFY(QFileInfo(staging + QStringLiteral("/db/ELF/x")).isDir());
}

void StagingDriverTest::refusesExistingStagedFile_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("link to a file outside") << QStringLiteral("link");
    QTest::newRow("dangling link") << QStringLiteral("dangling");
}

// Whatever stands at a file's name, the new file is never made through it: nothing is written
// outside, and the archive (not the file system) is named as the cause.
void StagingDriverTest::refusesExistingStagedFile()
{
    QFETCH(QString, setup);
    ExtractionSandbox sandbox;
    const QString staging = sandbox.stagingPath();
    const QString target = staging + QStringLiteral("/db/PE/a.sg");
    const QString outside = sandbox.root() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(staging + QStringLiteral("/db/PE")));
    if (setup == QLatin1String("file"))
        QVERIFY(writeFile(target, "old"));
    else if (setup == QLatin1String("link"))
        QVERIFY(writeFile(outside, "old") && QFile::link(outside, target));
    else
        QVERIFY(QFile::link(outside, target));
    // From here on the objects are set up by hand, as an extraction would not get past a staging
    // folder that already holds db/PE.
    ZipFault error = ZipFault::None;
    const CancelCheck never;
    ZipFaultRecorder faults(&error, never);
    FolderHandle stagingFolder;
    QCOMPARE(FolderHandle::open(staging, stagingFolder), FolderHandle::Open::Opened);
    StagedTree tree(stagingFolder, faults);
    // Must come first: createFile is given a bare file name and puts it into the folder that was
    // ensured last.
    QVERIFY(tree.ensureFolders(QStringLiteral("db/PE")));
    StagedFile file(faults);
    QVERIFY(!tree.createFile(QStringLiteral("a.sg"), file));
    QCOMPARE(error, ZipFault::WouldOverwriteStagedFile);
    QCOMPARE(faults.outcome(), ZipFaultSide::ArchiveFault);
    // Only the link row made the outside file. In the dangling row its absence shows that nothing
    // was created through the link.
    QCOMPARE(QFileInfo::exists(outside), setup == QLatin1String("link"));
    // The old bytes are looked for where the setup put them: at the target itself for a plain
    // file, at the outside file for a link. The dangling row has no old content to compare.
    if (setup != QLatin1String("dangling")) {
        QFile old(outside);
        if (setup == QLatin1String("file"))
            old.setFileName(target);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("old"));
    }
}

KIV_TEST_CLASS(StagingDriverTest)

#include "StagingDriverTest.moc"
