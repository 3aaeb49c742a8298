#include "zip/StagedTreeCheck.h"

#include "DiskTree.h"
#include "ExtractionSandbox.h"
#include "FileAtPath.h"
#include "TestRegistry.h"
#include "ZipWriter.h"
#include "platform/FileAccess.h"

#include <QDir>
#include <QFile>
#include <QtTest>
#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

// After the test command the staged tree must still be exactly what the archive unpacked to:
// each way a command could change it is a difference, found at its path, and nothing else is.

namespace {

// Larger than the check's read block, so that a difference or a cancellation can fall in a
// later block than the first.
QByteArray largeContent()
{
    const int size = 5 * 1024 * 1024 / 2;
    QByteArray content;
    content.reserve(size + 16); // one allocation, also where every append would reallocate
    for (int i = 0; content.size() < size; ++i)
        content.append(QByteArray::number(i)).append(' ');
    return content;
}

// The database's files below db: a stored and deflated member, an empty file, nested folders,
// a large file.
QMap<QString, QByteArray> databaseFiles()
{
    return { { QStringLiteral("_init"), "init\n" },
             { QStringLiteral("PE/s1.sg"), "signature one\n" },
             { QStringLiteral("PE/DOTNET/deep.sg"), "deep signature\n" },
             { QStringLiteral("Archive/empty.sg"), QByteArray() },
             { QStringLiteral("big.sg"), largeContent() } };
}

// The archive of those files, with an explicit empty folder, an explicit folder that also holds
// a file, and a member outside db that the extraction leaves out.
QByteArray makeDatabaseArchive()
{
    ZipWriter writer;
    writer.addFile(QStringLiteral("readme.txt"), "not part of the database");
    writer.addDirectory(QStringLiteral("db/Archive"));
    writer.addDirectory(QStringLiteral("db/spare"));
    const QMap<QString, QByteArray> files = databaseFiles();
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writer.addFile(QStringLiteral("db/") + it.key(), it.value(),
                       it.key() != QLatin1String("_init"));
    return writer.toByteArray();
}

// Made once: deflating the large file for every row would cost more than the checks.
const QByteArray &databaseArchive()
{
    static const QByteArray archive = makeDatabaseArchive();
    return archive;
}

QByteArray changedAt(QByteArray content, int offset)
{
    content[offset] = char(content[offset] ^ 1);
    return content;
}

// The check as the program runs it: on the archive it unpacked and the staged db folder, both
// opened through handles.
ExitCode checkSandbox(const ExtractionSandbox &sandbox, QString *difference,
                      const CancelCheck &check = {})
{
    const FileHandle archive = openFileAt(sandbox.archivePath());
    FolderHandle database;
    FolderHandle::open(sandbox.stagingPath() + QStringLiteral("/db"), database);
    return checkStagedDatabase(archive, database, difference, check);
}

// A cancel check that asks to stop at its n-th question (never when 0) and counts them.
struct CountingCancel
{
    int cancelAt = 0;
    int asked = 0;
    CancelCheck check()
    {
        return [this] { return ++asked == cancelAt; };
    }
};

// Changes the staged tree at db as a test command might have; false when it could not.
bool changeTree(const QString &db, const QString &change)
{
    const auto at = [&db](const char *path) -> QString {
        return db + QLatin1Char('/') + QLatin1String(path);
    };
    const QMap<QString, QByteArray> files = databaseFiles();
    const QByteArray s1 = files.value(QStringLiteral("PE/s1.sg"));
    const QByteArray big = files.value(QStringLiteral("big.sg"));
    if (change == QLatin1String("none"))
        return true;
    if (change == QLatin1String("byte"))
        return DiskTree::writeFile(at("PE/s1.sg"), changedAt(s1, 3));
    if (change == QLatin1String("byte in a later block"))
        return DiskTree::writeFile(at("big.sg"), changedAt(big, big.size() - 2));
    if (change == QLatin1String("truncated"))
        return QFile::resize(at("PE/s1.sg"), s1.size() - 1);
    if (change == QLatin1String("appended"))
        return DiskTree::writeFile(at("PE/s1.sg"), s1 + "x");
    if (change == QLatin1String("empty file written"))
        return DiskTree::writeFile(at("Archive/empty.sg"), "x");
    if (change == QLatin1String("extra file"))
        return DiskTree::writeFile(at("PE/DOTNET/new.sg"), "new");
    if (change == QLatin1String("extra empty folder"))
        return DiskTree::makeFolder(at("PE/new"));
    if (change == QLatin1String("removed file"))
        return QFile::remove(at("PE/s1.sg"));
    if (change == QLatin1String("removed empty folder"))
        return QDir(db).rmdir(QStringLiteral("spare"));
    if (change == QLatin1String("removed folder"))
        return QDir(at("PE/DOTNET")).removeRecursively();
    if (change == QLatin1String("file made a folder"))
        return QFile::remove(at("PE/s1.sg")) && DiskTree::makeFolder(at("PE/s1.sg"));
    if (change == QLatin1String("folder made a file"))
        return QDir(db).rmdir(QStringLiteral("spare")) && DiskTree::writeFile(at("spare"));
    if (change == QLatin1String("letter case"))
        return QFile::rename(at("PE/s1.sg"), at("PE/S1.sg"));
    // Links to a copy of the very bytes: only the kind of the entry differs.
    if (change == QLatin1String("link for a file"))
        return DiskTree::writeFile(at("../s1.sg"), s1) && QFile::remove(at("PE/s1.sg"))
            && QFile::link(at("../s1.sg"), at("PE/s1.sg"));
    if (change == QLatin1String("link for a folder"))
        return QDir(db).rename(QStringLiteral("PE/DOTNET"), QStringLiteral("../DOTNET"))
            && QFile::link(at("../DOTNET"), at("PE/DOTNET"));
#ifndef Q_OS_WIN
    if (change == QLatin1String("fifo for a file"))
        return QFile::remove(at("PE/s1.sg"))
            && ::mkfifo(QFile::encodeName(at("PE/s1.sg")).constData(), 0600) == 0;
#endif
    return false;
}

} // namespace

class StagedTreeCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void findsEachChange_data();
    void findsEachChange();
    void archiveThatNoLongerListsIsADifference();
    void cancelIsHeardAtEveryQuestion();
    void cancelIsAskedWithinALargeFile();
};

void StagedTreeCheckTest::findsEachChange_data()
{
    QTest::addColumn<bool>("reuse"); // the staged files are names of the installed ones
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("difference"); // empty: the tree passes

    QTest::newRow("untouched") << false << QStringLiteral("none") << QString();
    QTest::newRow("untouched, files of the installed database")
        << true << QStringLiteral("none") << QString();
    QTest::newRow("byte changed, same size")
        << false << QStringLiteral("byte") << QStringLiteral("PE/s1.sg");
    QTest::newRow("byte changed in a later block")
        << false << QStringLiteral("byte in a later block") << QStringLiteral("big.sg");
    QTest::newRow("byte changed in a reused file")
        << true << QStringLiteral("byte") << QStringLiteral("PE/s1.sg");
    QTest::newRow("truncated") << false << QStringLiteral("truncated")
                               << QStringLiteral("PE/s1.sg");
    QTest::newRow("appended") << false << QStringLiteral("appended") << QStringLiteral("PE/s1.sg");
    QTest::newRow("empty file written")
        << false << QStringLiteral("empty file written") << QStringLiteral("Archive/empty.sg");
    QTest::newRow("extra file") << false << QStringLiteral("extra file")
                                << QStringLiteral("PE/DOTNET/new.sg");
    QTest::newRow("extra empty folder")
        << false << QStringLiteral("extra empty folder") << QStringLiteral("PE/new");
    QTest::newRow("removed file") << false << QStringLiteral("removed file")
                                  << QStringLiteral("PE/s1.sg");
    QTest::newRow("removed empty folder")
        << false << QStringLiteral("removed empty folder") << QStringLiteral("spare");
    QTest::newRow("removed folder with its files")
        << false << QStringLiteral("removed folder") << QStringLiteral("PE/DOTNET");
    QTest::newRow("file replaced by a folder")
        << false << QStringLiteral("file made a folder") << QStringLiteral("PE/s1.sg");
    QTest::newRow("folder replaced by a file")
        << false << QStringLiteral("folder made a file") << QStringLiteral("spare");
    // "S1.sg" sorts before "s1.sg", so the renamed entry is met first, as one too many.
    QTest::newRow("letter case changed")
        << false << QStringLiteral("letter case") << QStringLiteral("PE/S1.sg");
#ifndef Q_OS_WIN
    QTest::newRow("link in place of a file")
        << false << QStringLiteral("link for a file") << QStringLiteral("PE/s1.sg");
    QTest::newRow("link in place of a folder")
        << false << QStringLiteral("link for a folder") << QStringLiteral("PE/DOTNET");
    QTest::newRow("fifo in place of a file")
        << false << QStringLiteral("fifo for a file") << QStringLiteral("PE/s1.sg");
#endif
}

void StagedTreeCheckTest::findsEachChange()
{
    QFETCH(bool, reuse);
    QFETCH(QString, change);
    QFETCH(QString, difference);
    ExtractionSandbox sandbox;
    QVERIFY(sandbox.isValid());
    if (reuse) {
        const QString installed = sandbox.root() + QStringLiteral("/installed");
        const QMap<QString, QByteArray> files = databaseFiles();
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            QVERIFY(DiskTree::writeFile(installed + QLatin1Char('/') + it.key(), it.value()));
        sandbox.reuseFrom(installed);
    }
    const ExtractionOutcome outcome = sandbox.extract(databaseArchive());
    QCOMPARE(outcome.status, int(ExitCode::Ok));
    QCOMPARE(outcome.reused, reuse ? quint32(databaseFiles().size()) : 0u);
    QVERIFY(changeTree(sandbox.stagingPath() + QStringLiteral("/db"), change));
    if (change == QLatin1String("letter case")
        && !QDir(sandbox.stagingPath() + QStringLiteral("/db/PE"))
                .entryList()
                .contains(QStringLiteral("S1.sg")))
        QSKIP("This system keeps the old letter case on such a rename (Wine does)");

    QString found = QStringLiteral("not set");
    const ExitCode status = checkSandbox(sandbox, &found);
    QCOMPARE(found, difference);
    QCOMPARE(int(status), int(difference.isEmpty() ? ExitCode::Ok : ExitCode::VerificationFailed));
    // The check only reads: asked again, it finds the same.
    QCOMPARE(int(checkSandbox(sandbox, nullptr)), int(status));
}

// An archive that has changed since it was unpacked proves nothing about the tree.
void StagedTreeCheckTest::archiveThatNoLongerListsIsADifference()
{
    ExtractionSandbox sandbox;
    QCOMPARE(sandbox.extract(databaseArchive()).status, int(ExitCode::Ok));
    QVERIFY(QFile::resize(sandbox.archivePath(), QFileInfo(sandbox.archivePath()).size() - 1));
    QString found = QStringLiteral("not set");
    QCOMPARE(int(checkSandbox(sandbox, &found)), int(ExitCode::VerificationFailed));
    QCOMPARE(found, QString());
}

// Wherever the check asks, in the listing, between folders, between files or within one, a
// yes ends it as cancelled, with no difference claimed.
void StagedTreeCheckTest::cancelIsHeardAtEveryQuestion()
{
    ExtractionSandbox sandbox;
    QCOMPARE(sandbox.extract(databaseArchive()).status, int(ExitCode::Ok));
    CountingCancel counted;
    QCOMPARE(int(checkSandbox(sandbox, nullptr, counted.check())), int(ExitCode::Ok));
    const int questions = counted.asked;
    QVERIFY(questions > 0);
    for (int cancelAt = 1; cancelAt <= questions; ++cancelAt) {
        CountingCancel cancel { cancelAt };
        QString found = QStringLiteral("not set");
        QCOMPARE(int(checkSandbox(sandbox, &found, cancel.check())), int(ExitCode::Cancelled));
        QCOMPARE(found, QString());
        QCOMPARE(cancel.asked, cancelAt);
    }
}

// A large file is read in blocks with a question between them, so that a cancel need not wait
// for the whole file.
void StagedTreeCheckTest::cancelIsAskedWithinALargeFile()
{
    const auto questionsFor = [](const QByteArray &content) {
        ExtractionSandbox sandbox;
        ZipWriter writer;
        writer.addFile(QStringLiteral("db/big.sg"), content);
        if (sandbox.extract(writer.toByteArray()).status != int(ExitCode::Ok))
            return -1;
        CountingCancel counted;
        return checkSandbox(sandbox, nullptr, counted.check()) == ExitCode::Ok ? counted.asked : -1;
    };
    const int small = questionsFor("x");
    const int large = questionsFor(largeContent() + largeContent());
    QVERIFY(small > 0);
    QVERIFY2(large >= small + 3, qPrintable(QStringLiteral("%1, %2").arg(small).arg(large)));
}

KIV_TEST_CLASS(StagedTreeCheckTest)

#include "StagedTreeCheckTest.moc"
