#include "DiskTree.h"
#include "TestRegistry.h"
#include "update/StagingFolder.h"
#include "update/SwapJournal.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#ifndef Q_OS_WIN
#include "ImmutableAttribute.h"
#endif

// A staging folder that holds an old database copy is removed with the copy first and its
// journal last, so that a removal cut short (a file held open, a kill) never leaves the copy
// without the journal, which would keep it for good.
class StagingRemovalTest : public QObject
{
    Q_OBJECT

private slots:
    void oldCopyThatStaysKeepsItsJournal_data();
    void oldCopyThatStaysKeepsItsJournal();
};

namespace {

// Keeps a file from being removed while it lives: on Windows a handle opened without
// FILE_SHARE_DELETE (as Qt opens files), elsewhere the immutable attribute.
class RemovalBlocker
{
public:
    explicit RemovalBlocker(const QString &path)
#ifdef Q_OS_WIN
        : m_file(path)
    {
        m_blocked = m_file.open(QIODevice::ReadOnly);
    }
#else
        : m_attribute(std::make_unique<ImmutableAttribute>(path))
    {
        m_blocked = m_attribute->isSet();
        m_failure = m_attribute->failure();
    }
#endif

    bool isBlocked() const
    {
        return m_blocked;
    }
    QString failure() const
    {
        return m_failure;
    }
    void release()
    {
#ifdef Q_OS_WIN
        m_file.close();
#else
        m_attribute.reset();
#endif
    }

private:
#ifdef Q_OS_WIN
    QFile m_file;
#else
    std::unique_ptr<ImmutableAttribute> m_attribute;
#endif
    bool m_blocked = false;
    QString m_failure;
};

} // namespace

void StagingRemovalTest::oldCopyThatStaysKeepsItsJournal_data()
{
    QTest::addColumn<bool>("ownStaging"); // false: the leftover of an earlier run

    QTest::newRow("the run's own staging folder") << true;
    QTest::newRow("a leftover cleared by a later run") << false;
}

// The database folder holds the new database; the staging folder the old copy, its journal, the
// archive and the unpack folder. A file of the old copy cannot be removed at first: the removal
// leaves the copy and its journal, and once the file may go a later run clears the rest.
void StagingRemovalTest::oldCopyThatStaysKeepsItsJournal()
{
    QFETCH(bool, ownStaging);

    QTemporaryDir root;
    const QString parent = QDir::cleanPath(root.filePath(QStringLiteral("p")));
    const QString database = parent + QStringLiteral("/db");
    QVERIFY(DiskTree::makeDatabase(database, "new"));
    const auto installed = DiskTree::snapshot(database);

    auto staging = std::make_unique<StagingFolder>();
    QString folder = parent + QStringLiteral("/.kiv-update-abc123");
    if (ownStaging) {
        QCOMPARE(staging->create(parent), StagingFolder::Creation::Created);
        folder = parent + QLatin1Char('/') + staging->name();
    }
    QVERIFY(DiskTree::makeDatabase(folder + QStringLiteral("/old-db"), "old"));
    QVERIFY(DiskTree::writeFile(folder + QStringLiteral("/targets.ini"),
                                "old-db=" + QFile::encodeName(database) + "\n"));
    QVERIFY(DiskTree::writeFile(folder + QStringLiteral("/archive.zip"), "zip"));
    QVERIFY(DiskTree::makeFolder(folder + QStringLiteral("/x")));

    RemovalBlocker blocker(folder + QStringLiteral("/old-db/PE/packer.sg"));
    if (!blocker.isBlocked())
        QSKIP(qPrintable(QStringLiteral("cannot keep a file from removal: ") + blocker.failure()));
    if (ownStaging)
        staging.reset();
    else
        cleanLeftovers(parent, QStringLiteral(".kiv-update-mine00"));
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/old-db/PE/packer.sg")));
    QCOMPARE(DiskTree::readFile(folder + QStringLiteral("/targets.ini")),
             "old-db=" + QFile::encodeName(database) + "\n");

    blocker.release();
    cleanLeftovers(parent, QStringLiteral(".kiv-update-mine00"));
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(DiskTree::snapshot(database), installed);
}

KIV_TEST_CLASS(StagingRemovalTest)

#include "StagingRemovalTest.moc"
