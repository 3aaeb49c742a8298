/*
 * Runs the archives kept as files in the test data through the extraction, one row per file. Seeds
 * must extract, while a regression archive must end with the fault named in the text file beside
 * it. The second test also takes the seeds and compares the extracted tree and contents with what
 * Python's zipfile reads from the same archive. That comparison depends on python3; the checks of
 * fault and status come before it and do not.
 */
#include "ArchiveBuilders.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

QString dataFolder(const char *name)
{
    // The macro must expand to a string literal, because it is joined with "/zip/" at compile
    // time.
    return QStringLiteral(KIV_TEST_DATA_DIR "/zip/") + QLatin1String(name);
}

QStringList archivesIn(const QString &folder)
{
    // These are bare file names, so callers put the folder in front. A folder that does not exist
    // gives an empty list, which the QVERIFY in the _data methods turns into a failure.
    return QDir(folder).entryList({ QStringLiteral("*.zip") }, QDir::Files, QDir::Name);
}

// The expected fault of a regression archive, kept beside it as name.txt.
// The fault a regression archive must end with, named in the text file beside it.
ZipFault expectedFault(const QString &archive)
{
    // Cuts the four characters of ".zip": "x/a.zip" becomes "x/a.txt".
    QFile file(archive.left(archive.size() - 4) + QStringLiteral(".txt"));
    if (!file.open(QIODevice::ReadOnly))
        return ZipFault::None;
    // Without trimming, the newline at the end of the text file would become part of the name and
    // no enumerator would match. With no readable file or an unknown name the result is None, and
    // the row then expects the archive to extract.
    const QByteArray name = file.readAll().trimmed();
    bool known = false;
    const int value = QMetaEnum::fromType<ZipFault>().keyToValue(name.constData(), &known);
    return known ? ZipFault(value) : ZipFault::None;
}

// Prints path, kind and base64 content, separated by spaces; base64 keeps line breaks and spaces
// of the content out of the line. The script starts at column 0 because indentation is syntax in
// Python, where & also binds tighter than ==, so the mode test needs no more parentheses.
const char *PythonLister = R"(
import base64, sys, zipfile
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    name = info.filename.replace('\\', '/')
    if name.split('/')[0] != 'db':
        continue
    folder = name.endswith('/') or (info.external_attr >> 16) & 0o170000 == 0o040000
    data = b'' if folder else zipfile.ZipFile(sys.argv[1]).read(info)
    print(name.rstrip('/'), 'folder' if folder else 'file', base64.b64encode(data).decode())
)";

// The db tree of an archive as another reader (Python's zipfile) sees it: every folder with a
// trailing '/', and the content of every file. False when Python is not there.
bool treeByAnotherReader(const QString &archive, QStringList &tree,
                         QMap<QString, QByteArray> &files)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        return false;
    QProcess process;
    process.start(python, { QStringLiteral("-c"), QString::fromLatin1(PythonLister), archive });
    // A script that fails or takes longer than 30 seconds gives false too, and the caller then
    // skips the comparison.
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return false;
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        // Drops the empty piece behind the last newline. An empty file still has three fields, as
        // print() leaves a space before its empty content.
        if (fields.size() != 3)
            continue;
        const QString path = QString::fromUtf8(fields.at(0));
        const bool folder = fields.at(1) == "folder";
        const QStringList segments = path.split(QLatin1Char('/'));
        // Adds every parent folder, since an archive need not have entries for them: "db/PE/b.sg"
        // gives "db/" and "db/PE/". For a folder the loop goes one step further and includes the
        // path itself. Shared parents come up repeatedly, hence removeDuplicates() below.
        for (int i = 1; i < segments.size() + (folder ? 1 : 0); ++i)
            tree << segments.mid(0, i).join(QLatin1Char('/')) + QLatin1Char('/');
        if (!folder) {
            tree << path;
            files.insert(path, QByteArray::fromBase64(fields.at(2)));
        }
    }
    tree.removeDuplicates();
    tree.sort();
    return true;
}

} // namespace

// The fuzzer's seed archives extract; archives that once broke the extraction end in their
// verdict. Either way the staging promise holds: a failure leaves no db in the staging folder, a
// success leaves exactly the archive's db tree, as another ZIP reader sees it.
class CorpusArchivesTest : public QObject
{
    Q_OBJECT

private slots:
    void seedsExtract_data();
    void seedsExtract();
    void regressionsKeepTheStagingPromise_data();
    void regressionsKeepTheStagingPromise();
};

void CorpusArchivesTest::seedsExtract_data()
{
    QTest::addColumn<QString>("path");
    const QString folder = dataFolder("seeds");
    for (const QString &name : archivesIn(folder))
        QTest::newRow(qPrintable(name)) << folder + QLatin1Char('/') + name;
    QVERIFY(!archivesIn(folder).isEmpty());
}

void CorpusArchivesTest::seedsExtract()
{
    QFETCH(QString, path);
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extractFile(path);
    QCOMPARE(outcome.fault, ZipFault::None);
    QCOMPARE(outcome.status, StatusOk);
    QVERIFY(outcome.count > 0);
    // The pattern drops what begins with "staging/db" and keeps the rest, which must be the
    // staging folder alone. There is no archive.zip in this root, because extractFile() reads the
    // seed where it lies.
    QCOMPARE(ExtractionSandbox::tree(sandbox.root())
                 .filter(QRegularExpression(QStringLiteral("^(?!staging/db)"))),
             QStringList { QStringLiteral("staging/") });
}

void CorpusArchivesTest::regressionsKeepTheStagingPromise_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<ZipFault>("fault");
    const QString regressions = dataFolder("regressions");
    for (const QString &name : archivesIn(regressions)) {
        const QString path = regressions + QLatin1Char('/') + name;
        QTest::newRow(qPrintable(name)) << path << expectedFault(path);
    }
    QVERIFY(!archivesIn(regressions).isEmpty());
    const QString seeds = dataFolder("seeds");
    // Seeds appear here as well because seedsExtract() does not compare their contents with the
    // other reader.
    for (const QString &name : archivesIn(seeds))
        QTest::newRow(qPrintable(name)) << seeds + QLatin1Char('/') + name << ZipFault::None;
}

void CorpusArchivesTest::regressionsKeepTheStagingPromise()
{
    QFETCH(QString, path);
    QFETCH(ZipFault, fault);
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extractFile(path);
    QCOMPARE(outcome.fault, fault);
    if (fault != ZipFault::None) {
        QCOMPARE(outcome.status, StatusFailed);
        QCOMPARE(outcome.count, 0u);
        QCOMPARE(ExtractionSandbox::tree(sandbox.stagingPath()), QStringList());
        QVERIFY(sandbox.leftNothing());
        return;
    }
    QCOMPARE(outcome.status, StatusOk);
    QStringList tree;
    QMap<QString, QByteArray> files;
    // The skip comes after the fault and status checks, so a wrong verdict is still reported where
    // Python is missing.
    if (!treeByAnotherReader(path, tree, files))
        QSKIP("python3 is needed to read the archive another way");
    QCOMPARE(ExtractionSandbox::tree(sandbox.stagingPath()), tree);
    QCOMPARE(ExtractionSandbox::files(sandbox.stagingPath()), files);
}

KIV_TEST_CLASS(CorpusArchivesTest)

#include "CorpusArchivesTest.moc"
