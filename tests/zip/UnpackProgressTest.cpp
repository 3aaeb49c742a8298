/*
 * Extracts a small archive twice, first sound and then with a broken member added, and compares
 * the recorded progress events, which must be the same three both times.
 */
#include "ExtractionSandbox.h"
#include "RecordingProgressSink.h"
#include "TestRegistry.h"
#include "ZipWriter.h"

#include <QtTest>

class UnpackProgressTest : public QObject
{
    Q_OBJECT

private slots:
    void reportsEachFileWritten();
};

// Folders are not files a person waits for; a member that fails is not reported as unpacked.
void UnpackProgressTest::reportsEachFileWritten()
{
    ZipWriter writer;
    writer.addDirectory(QStringLiteral("db/"));
    writer.addDirectory(QStringLiteral("db/PE/"));
    writer.addFile(QStringLiteral("db/PE/a.sg"), "a");
    writer.addFile(QStringLiteral("db/PE/b.sg"), "b");
    writer.addFile(QStringLiteral("db/readme.txt"), "c");
    const QStringList threeFiles { QStringLiteral("file"), QStringLiteral("file"),
                                   QStringLiteral("file") };
    {
        // The sink is not passed to extract, so it has to exist before the call. The block ends
        // its life before the second sink is made.
        RecordingProgressSink sink;
        ExtractionSandbox sandbox;
        QCOMPARE(sandbox.extract(writer.toByteArray()).status, int(ExitCode::Ok));
        QCOMPARE(sink.events, threeFiles);
    }

    // The writer keeps its earlier members, so this archive has four files, the last with a wrong
    // checksum.
    writer.addFile(QStringLiteral("db/PE/c.sg"), "d").crc ^= 1;
    RecordingProgressSink sink;
    ExtractionSandbox sandbox;
    QCOMPARE(sandbox.extract(writer.toByteArray()).status, int(ExitCode::VerificationFailed));
    QCOMPARE(sink.events, threeFiles);
}

KIV_TEST_CLASS(UnpackProgressTest)

#include "UnpackProgressTest.moc"
