/*
 * Runs one extraction inside a temporary folder and reports what it returned and what it left on
 * disk. extract() writes the bytes to archive.zip and hands over to extractFile(), which calls
 * extractArchiveAt(); tree(), files() and leftNothing() then look at the result. The free
 * functions build table tests on this: addOutcomeColumns() and addOutcomeRow() fill the table, and
 * verifyOutcomeRow() passes each row to verifyOutcome(), which uses a new sandbox.
 */
#include "ExtractionSandbox.h"

#include "ZipWriter.h"
#include "zip/DatabaseArchive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

ExtractionSandbox::ExtractionSandbox() = default;

ExtractionOutcome ExtractionSandbox::extract(const QByteArray &archive, const CancelCheck &check)
{
    QFile file(archivePath());
    // If the archive cannot be written, the default outcome with status -1 comes back, which
    // equals none of the Status constants, so the test fails instead of judging a partial file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(archive) != archive.size())
        return {};
    // Closing flushes the buffered bytes; the extraction opens the file by its path and could
    // otherwise find it incomplete.
    file.close();
    return extractFile(archivePath(), check);
}

ExtractionOutcome ExtractionSandbox::extractFile(const QString &archive, const CancelCheck &check)
{
    ExtractionOutcome outcome;
    // A value no test expects: verifyOutcome() wants 0 after a failure, so an extraction that does
    // not set the count is noticed.
    outcome.count = 12345;
    outcome.fault = ZipFault::Cancelled; // must be reset by the extraction
    outcome.reused = 12345;
    outcome.status = int(extractArchiveAt(archive, stagingPath(), m_installedPath, &outcome.count,
                                          &outcome.reused, &outcome.fault, check));
    return outcome;
}

QStringList ExtractionSandbox::tree(const QString &folder)
{
    QStringList entries;
    // Hidden and System bring in dot files, broken links and special files, which an extraction
    // must not leave behind unseen.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // isDir() is also true for a link to a folder, so links are ruled out to be listed without
        // the '/'.
        const bool folderEntry = info.isDir() && !info.isSymLink();
        entries << base.relativeFilePath(it.filePath())
                + (folderEntry ? QStringLiteral("/") : QString());
    }
    // The iterator promises no order, and the tests compare whole lists.
    entries.sort();
    return entries;
}

QMap<QString, QByteArray> ExtractionSandbox::files(const QString &folder)
{
    QMap<QString, QByteArray> contents;
    const QDir base(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            contents.insert(base.relativeFilePath(file.fileName()), file.readAll());
    }
    return contents;
}

bool ExtractionSandbox::leftNothing() const
{
    const QStringList entries = tree(root());
    // Either entry may be absent, but anything inside the staging folder, such as "staging/x", is
    // not in the list and counts as left behind.
    QStringList allowed = { QStringLiteral("archive.zip"), QStringLiteral("staging/") };
    for (const QString &entry : entries) {
        if (!allowed.contains(entry))
            return false;
    }
    return !QFileInfo::exists(stagingPath() + QStringLiteral("/db"));
}

void addOutcomeColumns()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("status");
    QTest::addColumn<ZipFault>("fault");
}

void addOutcomeRow(const char *name, const QByteArray &archive, int status, ZipFault fault)
{
    // The order and types of the values must match the columns above, and verifyOutcomeRow()
    // fetches them by the same names.
    QTest::newRow(name) << archive << status << fault;
}

// A failed check returns from this function only, not from its caller, so call it as the last step
// of a test.
void verifyOutcome(const QByteArray &archive, int status, ZipFault fault, const QStringList &tree)
{
    ExtractionSandbox sandbox;
    QVERIFY(sandbox.isValid());
    const ExtractionOutcome outcome = sandbox.extract(archive);
    QCOMPARE(outcome.fault, fault);
    QCOMPARE(outcome.status, status);
    if (status != int(ExitCode::Ok)) {
        QCOMPARE(outcome.count, 0u);
        QVERIFY(sandbox.leftNothing());
        return;
    }
    QVERIFY(outcome.count > 0);
    QStringList rootTree = ExtractionSandbox::tree(sandbox.root());
    rootTree.removeAll(QStringLiteral("archive.zip"));
    for (const QString &entry : rootTree)
        QVERIFY2(entry.startsWith(QLatin1String("staging/")), qPrintable(entry));
    if (!tree.isEmpty())
        QCOMPARE(ExtractionSandbox::tree(sandbox.stagingPath()), tree);
}

void verifyOutcomeRow()
{
    QFETCH(QByteArray, archive);
    QFETCH(int, status);
    QFETCH(ZipFault, fault);
    verifyOutcome(archive, status, fault);
}

ZipWriter soundArchive()
{
    ZipWriter writer;
    // Tests rely on this member: its content is 12 bytes, which the size limit rows count in, its
    // path is part of expected trees, and as entry 0 it shifts added members to index 1 and up.
    writer.addFile(QStringLiteral("db/a.sg"), QByteArray("signature a\n"));
    return writer;
}
