#include "source/DownloadSink.h"

#include "SinkFile.h"
#include "TestRegistry.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

// The sink hashes on threads of its own, up to a megabyte behind the writes: whatever the sizes
// and however far it falls behind, the digests and the file must be those of exactly the blocks
// written since the last restart.
class DownloadSinkTest : public QObject
{
    Q_OBJECT

private slots:
    void digestsMatchTheFile_data();
    void digestsMatchTheFile();
};

namespace {

// Blocks of every size from none up to largest, cycling, so that some arrive faster than they
// hash.
QList<QByteArray> blocks(int count, int largest, char seed)
{
    QList<QByteArray> list;
    for (int i = 0; i < count; ++i)
        list.append(QByteArray((i * 7919) % (largest + 1), char(seed + i % 61)));
    return list;
}

QString hexDigest(QCryptographicHash::Algorithm algorithm, const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, algorithm).toHex());
}

} // namespace

void DownloadSinkTest::digestsMatchTheFile_data()
{
    QTest::addColumn<int>("before"); // blocks written before a restart; -1: no restart
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("largest");
    QTest::addColumn<bool>("withSha256");
    QTest::newRow("nothing written") << -1 << 0 << 1 << true;
    QTest::newRow("empty blocks among one-byte ones") << -1 << 50 << 1 << true;
    QTest::newRow("small blocks, MD5 only") << -1 << 1500 << 16384 << false;
    QTest::newRow("small blocks, both") << -1 << 1500 << 16384 << true;
    QTest::newRow("blocks beyond the backlog") << -1 << 3 << 3 * 1024 * 1024 << true;
    QTest::newRow("restart with a backlog") << 800 << 800 << 16384 << true;
    QTest::newRow("restart, then nothing") << 800 << 0 << 16384 << true;
}

void DownloadSinkTest::digestsMatchTheFile()
{
    QFETCH(int, before);
    QFETCH(int, count);
    QFETCH(int, largest);
    QFETCH(bool, withSha256);
    QTemporaryDir folder;
    SinkFile file(folder.path());
    QVERIFY(file.handle.isOpen());
    HashingFileSink sink(file.handle, withSha256);
    if (before >= 0) {
        for (const QByteArray &block : blocks(before, largest, 'a'))
            QVERIFY(sink.write(block));
        QVERIFY(sink.restart());
    }
    QByteArray written;
    for (const QByteArray &block : blocks(count, largest, 'A')) {
        QVERIFY(sink.write(block));
        written += block;
    }
    QCOMPARE(sink.bytesWritten(), qint64(written.size()));
    QCOMPARE(sink.md5(), hexDigest(QCryptographicHash::Md5, written));
    QCOMPARE(sink.sha256(),
             withSha256 ? hexDigest(QCryptographicHash::Sha256, written) : QString());
    QCOMPARE(file.content(), written);
    // Asking again changes nothing.
    QCOMPARE(sink.md5(), hexDigest(QCryptographicHash::Md5, written));
}

KIV_TEST_CLASS(DownloadSinkTest)

#include "DownloadSinkTest.moc"
