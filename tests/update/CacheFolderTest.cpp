#include "TestRegistry.h"
#include "update/ArchiveCache.h"
#include "zip/DatabaseLayout.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// What the cache hands out of the files kept in it.
class CacheFolderTest : public QObject
{
    Q_OBJECT

private slots:
    void keptArchiveOverTheCapIsIgnored_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("opened");
        QTest::newRow("as large as an archive may be") << MaxArchiveSize << true;
        QTest::newRow("one byte larger") << MaxArchiveSize + 1 << false;
    }

    // No archive larger than a download may be is proved or read: its MD5 alone would keep the
    // run busy for a long time.
    void keptArchiveOverTheCapIsIgnored()
    {
        QFETCH(qint64, size);
        QTemporaryDir folder;
        QFile file(folder.filePath(KeptArchiveFileName));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size)); // a hole, written quickly
        file.close();
        CacheFolder cache(folder.path());
        const KeptArchive kept = openKeptArchive(cache);
        QTEST(kept.isOpen(), "opened");
        if (kept.isOpen())
            QCOMPARE(kept.size, size);
    }
};

KIV_TEST_CLASS(CacheFolderTest)
#include "CacheFolderTest.moc"
