#include "source/StreamDigest.h"

#include "TestRegistry.h"

#include <QCryptographicHash>
#include <QtTest>

// The digest hashes on threads of its own, up to a megabyte behind the blocks: whatever their
// sizes and however far it falls behind, its sums and its size must be those of exactly the
// blocks added since the last reset.
class StreamDigestTest : public QObject
{
    Q_OBJECT

private slots:
    void sumsMatchTheBytes_data();
    void sumsMatchTheBytes();
    void droppedWithABacklog();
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

void StreamDigestTest::sumsMatchTheBytes_data()
{
    QTest::addColumn<int>("before"); // blocks added before a reset; -1: no reset
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("largest");
    QTest::addColumn<bool>("withSha256");
    QTest::newRow("nothing added") << -1 << 0 << 1 << true;
    QTest::newRow("nothing added, MD5 only") << -1 << 0 << 1 << false;
    QTest::newRow("empty blocks among one-byte ones") << -1 << 50 << 1 << true;
    QTest::newRow("small blocks, MD5 only") << -1 << 1500 << 16384 << false;
    QTest::newRow("small blocks, both") << -1 << 1500 << 16384 << true;
    QTest::newRow("blocks beyond the backlog") << -1 << 3 << 3 * 1024 * 1024 << true;
    QTest::newRow("reset with a backlog") << 800 << 800 << 16384 << true;
    QTest::newRow("reset, then nothing") << 800 << 0 << 16384 << true;
}

void StreamDigestTest::sumsMatchTheBytes()
{
    QFETCH(int, before);
    QFETCH(int, count);
    QFETCH(int, largest);
    QFETCH(bool, withSha256);
    StreamDigest digest(withSha256);
    if (before >= 0) {
        for (const QByteArray &block : blocks(before, largest, 'a'))
            digest.add(block);
        digest.reset();
        QCOMPARE(digest.size(), qint64(0));
    }
    QByteArray added;
    for (QByteArray block : blocks(count, largest, 'A')) {
        digest.add(block);
        added += block;
        // The caller's block may change as soon as add() returns.
        block.fill('x');
    }
    QCOMPARE(digest.size(), qint64(added.size()));
    QCOMPARE(digest.md5(), hexDigest(QCryptographicHash::Md5, added));
    QCOMPARE(digest.sha256(),
             withSha256 ? hexDigest(QCryptographicHash::Sha256, added) : QString());
    // Asking again changes nothing.
    QCOMPARE(digest.md5(), hexDigest(QCryptographicHash::Md5, added));
    QCOMPARE(digest.size(), qint64(added.size()));
}

// A digest that is never asked for its sums still ends its threads cleanly, whatever it holds.
void StreamDigestTest::droppedWithABacklog()
{
    for (int round = 0; round < 20; ++round) {
        StreamDigest digest(true);
        for (const QByteArray &block : blocks(40, 256 * 1024, 'k'))
            digest.add(block);
    }
}

KIV_TEST_CLASS(StreamDigestTest)

#include "StreamDigestTest.moc"
