/*
 * Checks that archives written by common zip tools unpack to the tree they were made from. Each
 * row names a program and its arguments; the test writes a sample tree into a temporary folder,
 * runs the program there and extracts the result. The expected tree and contents are read back
 * from the db part of that same source folder, so the sample can change without a second list to
 * maintain, apart from the signature count.
 */
#include "ArchiveBuilders.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Non-ASCII name of the sample tree; Info-ZIP zip stores it as UTF-8 bytes without the UTF-8
// flag, so it reads back through code page 437.
const QString NonAsciiName = QStringLiteral("db/Image/bild-\u00FC.sg");
// The letter U+00FC is the two bytes C3 BC in UTF-8, and code page 437 reads those as U+251C and
// U+255D.
const QString NonAsciiAsCodePage = QStringLiteral("db/Image/bild-\u251C\u255D.sg");

// Run with -c, so argv[1] is the archive path and argv[2] the mode. The zip64 mode also deflates,
// but forces ZIP64 fields on small files. Folders get entries of their own, which keeps the empty
// one, and sorting makes the member order repeatable. The text must not contain the capital
// letters OUT, since the test replaces them in every argument.
const char *PythonWriter = R"(
import os, sys, zipfile
out, mode = sys.argv[1], sys.argv[2]
method = zipfile.ZIP_STORED if mode == 'stored' else zipfile.ZIP_DEFLATED
with zipfile.ZipFile(out, 'w', method) as archive:
    for top in ['db', 'docs', 'LICENSE']:
        if os.path.isfile(top):
            archive.write(top)
            continue
        for folder, subfolders, files in os.walk(top):
            subfolders.sort()
            archive.write(folder)
            for name in sorted(files):
                path = os.path.join(folder, name)
                if mode == 'zip64':
                    with open(path, 'rb') as source, archive.open(path, 'w', force_zip64=True) as target:
                        target.write(source.read())
                else:
                    archive.write(path)
)";

QByteArray lines(int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i) {
        // The first number jumps about from line to line: 0, 7919, then 15838 % 10007 = 5831.
        // Neighbouring lines therefore differ in more than their counter.
        const QByteArray line = "signature " + QByteArray::number(i * 7919 % 10007) + " pattern "
            + QByteArray::number(i) + "\n";
        text.append(line); // a plain append grows geometrically; += of a builder would not
    }
    return text;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Makes the parent folders first. The path must contain a slash; the caller below joins root
    // and name with one. If the folders cannot be made, opening the file fails and gives false.
    QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The sample source tree: type folders, signature files with and without extension, a nested
// type folder, an uncounted subfolder, an empty folder, a non-ASCII name and members outside db.
bool writeSourceTree(const QString &root)
{
    // Six of these count as signature files: main.sg, a.sg, n.sg, elfsig, big and the one in
    // Image. Adding or removing one means changing the count the test expects. The 8000 lines have
    // at least 22 bytes each, so a.sg is larger than 176000 bytes.
    const QMap<QString, QByteArray> files = {
        { QStringLiteral("db/main.sg"), "main signatures\n" },
        { QStringLiteral("db/readme.txt"), "not a signature\n" },
        { QStringLiteral("db/PE/a.sg"), lines(8000) },
        { QStringLiteral("db/PE/DOTNET/n.sg"), "dotnet\n" },
        { QStringLiteral("db/PE/old/x.sg"), "old\n" },
        { QStringLiteral("db/ELF/elfsig"), "elf\n" },
        { QStringLiteral("db/Archive/big"), QByteArray(300000, '\0') },
        { NonAsciiName, "image\n" },
        { QStringLiteral("docs/readme.txt"), "outside\n" },
        { QStringLiteral("LICENSE"), "licence text\n" },
    };
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!writeFile(root + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    // The files bring only their own parent folders, so a folder without files has to be made
    // separately.
    return QDir().mkpath(root + QStringLiteral("/db/Empty"));
}

} // namespace

class ToolArchivesTest : public QObject
{
    Q_OBJECT

private slots:
    void extractsToolArchives_data();
    void extractsToolArchives();
};

void ToolArchivesTest::extractsToolArchives_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments"); // OUT stands for the archive path
    QTest::addColumn<bool>("codePageNames");
    // Relative names, resolved against the working folder of the process, so that members are
    // stored as db/... and not under a temporary path.
    const QStringList inputs
        = { QStringLiteral("db"), QStringLiteral("docs"), QStringLiteral("LICENSE") };
    const QString out = QStringLiteral("OUT");
    const QString zip = QStringLiteral("zip");
    QTest::newRow("Info-ZIP deflated")
        << zip << QStringList { QStringLiteral("-q"), QStringLiteral("-r"), out } + inputs << true;
    QTest::newRow("Info-ZIP stored")
        << zip
        << QStringList { QStringLiteral("-q"), QStringLiteral("-0"), QStringLiteral("-r"), out }
            + inputs
        << true;
    QTest::newRow("Info-ZIP forced ZIP64")
        << zip
        << QStringList { QStringLiteral("-q"), QStringLiteral("-fz"), QStringLiteral("-r"), out }
            + inputs
        << true;
    // Writing to a pipe, zip cannot seek back and writes data descriptors.
    QTest::newRow("Info-ZIP streamed")
        << QStringLiteral("sh")
        << QStringList { QStringLiteral("-c"),
                         QStringLiteral("zip -q -r - db docs LICENSE | cat > OUT") }
        << true;
    // Python marks non-ASCII names as UTF-8, so these rows expect the name unchanged.
    const QString python = QStringLiteral("python3");
    for (const char *mode : { "deflated", "stored", "zip64" })
        QTest::newRow(qPrintable(QStringLiteral("Python zipfile %1").arg(QLatin1String(mode))))
            << python
            << QStringList { QStringLiteral("-c"), QString::fromLatin1(PythonWriter), out,
                             QString::fromLatin1(mode) }
            << false;
    QTest::newRow("7-Zip") << QStringLiteral("7z")
                           << QStringList { QStringLiteral("a"), QStringLiteral("-tzip"),
                                            QStringLiteral("-bd"), QStringLiteral("-bso0"), out }
            + inputs << false;
    QTest::newRow("bsdtar") << QStringLiteral("bsdtar")
                            << QStringList { QStringLiteral("--format"), QStringLiteral("zip"),
                                             QStringLiteral("-cf"), out }
            + inputs << false;
    // M leaves out the manifest that jar would otherwise add.
    QTest::newRow("jar") << QStringLiteral("jar")
                         << QStringList { QStringLiteral("cfM"), out } + inputs << false;
}

void ToolArchivesTest::extractsToolArchives()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(bool, codePageNames);
    // In the streamed row the program is sh, but zip is the tool that may be missing. The Python
    // rows also begin with -c, so both conditions are needed.
    const QString tool = arguments.value(0) == QLatin1String("-c") && program == QLatin1String("sh")
        ? QStringLiteral("zip")
        : program;
    if (QStandardPaths::findExecutable(tool).isEmpty())
        QSKIP("the archiving tool is not installed");

    QTemporaryDir source;
    QVERIFY(source.isValid() && writeSourceTree(source.path()));
    ExtractionSandbox sandbox;
    // Replaces OUT inside strings too, which the streamed row needs, as its path sits in the
    // middle of a shell command.
    arguments.replaceInStrings(QStringLiteral("OUT"), sandbox.archivePath());
    QProcess process;
    process.setWorkingDirectory(source.path());
    process.start(program, arguments);
    QVERIFY(process.waitForFinished(60000));
    // A tool that crashes or reports an error fails here with its own message, before its output
    // could be mistaken for an extraction problem.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             process.readAllStandardError().constData());

    const ExtractionOutcome outcome = sandbox.extractFile(sandbox.archivePath());
    QCOMPARE(outcome.fault, ZipFault::None);
    QCOMPARE(outcome.status, StatusOk);
    QCOMPARE(outcome.count, 6u);

    QStringList expectedTree;
    for (const QString &entry : ExtractionSandbox::tree(source.path() + QStringLiteral("/db")))
        expectedTree << QStringLiteral("db/") + entry;
    // The listing holds what is inside the folder but not the folder itself, so db/ is added by
    // hand. The docs folder and LICENSE are left out, as nothing outside db may be unpacked.
    expectedTree << QStringLiteral("db/");
    QMap<QString, QByteArray> expectedFiles;
    const QMap<QString, QByteArray> sourceFiles
        = ExtractionSandbox::files(source.path() + QStringLiteral("/db"));
    for (auto it = sourceFiles.cbegin(); it != sourceFiles.cend(); ++it)
        expectedFiles.insert(QStringLiteral("db/") + it.key(), it.value());
    if (codePageNames) {
        expectedTree.replaceInStrings(NonAsciiName, NonAsciiAsCodePage);
        // Moves the content to the new key: take removes the old entry and returns its bytes.
        expectedFiles.insert(NonAsciiAsCodePage, expectedFiles.take(NonAsciiName));
    }
    // Lists are compared position by position, and both the added db/ and the renamed file may now
    // be out of order.
    expectedTree.sort();
    QCOMPARE(ExtractionSandbox::tree(sandbox.stagingPath()), expectedTree);
    QCOMPARE(ExtractionSandbox::files(sandbox.stagingPath()), expectedFiles);
}

KIV_TEST_CLASS(ToolArchivesTest)

#include "ToolArchivesTest.moc"
