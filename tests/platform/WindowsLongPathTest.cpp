#include "TestRegistry.h"
#include "platform/DiskSpace.h"
#include "platform/DiskSync.h"
#include "platform/FileAccess.h"
#include "platform/PathRenames.h"
#include "platform/UpdateLock.h"
#include "platform/WindowsHandles_win.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Paths past MAX_PATH (260 characters): the form the platform layer hands to the system, and
// each of its calls on an entry that deep.
class WindowsLongPathTest : public QObject
{
    Q_OBJECT

private slots:
    void pathsTakeTheLongForm_data();
    void pathsTakeTheLongForm();
    void callsReachEntriesBeyondMaxPath();
};

namespace {

QString fromWide(const std::wstring &path)
{
    return QString::fromStdWString(path);
}

// A folder below root whose path is well past MAX_PATH, made by Qt.
QString deepFolder(const QString &root)
{
    // Each level adds a slash and 50 letters, so six levels add 306 characters and pass 260
    // whatever the root is, while each single name stays within the 255 that the file system
    // allows.
    QString path = root;
    for (int level = 0; level < 6; ++level)
        path += QLatin1Char('/') + QString(50, QLatin1Char(char('a' + level)));
    // An empty string tells the caller that the folder could not be made.
    return QDir().mkpath(path) ? path : QString();
}

} // namespace

void WindowsLongPathTest::pathsTakeTheLongForm_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("native");
    // The relative row is resolved against the current folder, so its expected result is built
    // from the same folder.
    const QString current = QDir::toNativeSeparators(QDir::currentPath());
    QTest::newRow("drive") << "C:/kiv/db"
                           << R"(\\?\C:\kiv\db)";
    QTest::newRow("backslashes") << R"(C:\kiv\db)"
                                 << R"(\\?\C:\kiv\db)";
    // The \\?\ form is taken as it stands, so the dots must go first, as the system drops them.
    QTest::newRow("dots") << "C:/kiv/./old/../db"
                          << R"(\\?\C:\kiv\db)";
    // The last backslash has to stay: without it the long form would name the volume and not its
    // root folder.
    QTest::newRow("drive root") << "C:/"
                                << R"(\\?\C:\)";
    QTest::newRow("share") << "//server/share/kiv/db"
                           << R"(\\?\UNC\server\share\kiv\db)";
    QTest::newRow("share with backslashes") << R"(\\server\share\kiv\db)"
                                            << R"(\\?\UNC\server\share\kiv\db)";
    QTest::newRow("relative") << "kiv/db"
                              << QLatin1String(R"(\\?\)") + current + QLatin1String(R"(\kiv\db)");
    // Unlike in the dots row, the .. stays here, because a path already in the long form is passed
    // on unchanged.
    QTest::newRow("long form kept") << R"(\\?\C:\kiv\..\db)"
                                    << R"(\\?\C:\kiv\..\db)";
    QTest::newRow("long share form kept") << R"(\\?\UNC\server\share\db)"
                                          << R"(\\?\UNC\server\share\db)";
    QTest::newRow("device kept") << R"(\\.\NUL)"
                                 << R"(\\.\NUL)";
    // 3 + 300 + 3 = 306 characters. The path is only converted and never opened, so a name of 300
    // letters does no harm.
    const QString deep
        = QStringLiteral("C:/") + QString(300, QLatin1Char('d')) + QStringLiteral("/db");
    QTest::newRow("past MAX_PATH")
        << deep << QLatin1String(R"(\\?\)") + QDir::toNativeSeparators(deep);
}

void WindowsLongPathTest::pathsTakeTheLongForm()
{
    QFETCH(QString, path);
    QFETCH(QString, native);
    QCOMPARE(fromWide(nativePath(path)), native);
}

void WindowsLongPathTest::callsReachEntriesBeyondMaxPath()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString deep = deepFolder(root.path());
    QVERIFY(!deep.isEmpty());
    // The premise of all that follows: with a shorter path the calls below would prove nothing
    // about the limit.
    QVERIFY(QDir::toNativeSeparators(deep).size() > MAX_PATH);

    FolderHandle folder;
    QCOMPARE(FolderHandle::open(deep, folder), FolderHandle::Open::Opened);
    QCOMPARE(folder.makePrivateFolder(QStringLiteral("staging")), FolderHandle::Creation::Created);
    FolderHandle staging;
    QCOMPARE(folder.openFolder(QStringLiteral("staging"), staging), FolderHandle::Open::Opened);
    FileHandle file;
    QCOMPARE(staging.createFile(QStringLiteral("packer.sg"), file),
             FolderHandle::Creation::Created);
    QVERIFY(file.writeAll("signature", 9));
    QVERIFY(file.sync());
    QVERIFY(file.close());
    // Syncs by entry name after the handle is closed, a different way from the sync on the open
    // handle above.
    QVERIFY(staging.syncFile(nativeEntryName(QStringLiteral("packer.sg"))));
    FileStatus status;
    QVERIFY(staging.entryStatus(QStringLiteral("packer.sg"), &status));
    QCOMPARE(status.size, qint64(9));
    QVector<FolderEntry> entries;
    QVERIFY(staging.listEntries(&entries));
    // A count of one also shows that the . and .. entries are left out.
    QCOMPARE(entries.size(), 1);
    QByteArray content;
    QVERIFY(staging.readFile(QStringLiteral("packer.sg"), 100, &content));
    QCOMPARE(content, QByteArray("signature"));
    // Stays open across the move below, which must succeed all the same.
    FileHandle reading;
    QVERIFY(staging.openToRead(QStringLiteral("packer.sg"), reading));
    QVERIFY(staging.moveEntry(nativeEntryName(QStringLiteral("packer.sg")), folder,
                              QStringLiteral("moved.sg")));
    QVERIFY2(staging.anchoredPath().endsWith(QStringLiteral("/staging"), Qt::CaseInsensitive),
             qPrintable(staging.anchoredPath()));
    QVERIFY(staging.sync());

    // Qt's calls reach what the platform layer made, and the other way round.
    QFile moved(deep + QStringLiteral("/moved.sg"));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    QCOMPARE(moved.readAll(), QByteArray("signature"));
    moved.close();
    // Assigning an empty handle lets go of the file, which has been open since before the move,
    // ahead of the rename by path.
    reading = FileHandle();
    QVERIFY(renameNoReplace(deep + QStringLiteral("/moved.sg"), deep + QStringLiteral("/db.sg")));
    QVERIFY(QFile::exists(deep + QStringLiteral("/db.sg")));
    QVERIFY(syncFolderToDisk(deep));
    QVERIFY(availableDiskSpace(deep) > 0);

    UpdateLock lock;
    QCOMPARE(lock.acquire(deep + QStringLiteral("/.kiv-update.lock")),
             UpdateLock::Acquisition::Acquired);
    UpdateLock second;
    // The same process asks again and is still refused, so the lock belongs to the object that
    // holds it and not to the process.
    QCOMPARE(second.acquire(deep + QStringLiteral("/.kiv-update.lock")),
             UpdateLock::Acquisition::HeldElsewhere);
    lock.release();
    QVERIFY(!QFile::exists(deep + QStringLiteral("/.kiv-update.lock")));

    QVERIFY(folder.removeEntry(nativeEntryName(QStringLiteral("db.sg")))
            == FolderHandle::Removal::Removed);
    // The staging folder has been empty since its file was moved out, but its handle must go
    // first, as an open one keeps the folder in place.
    staging = FolderHandle();
    QCOMPARE(folder.removeEmptyFolder(QStringLiteral("staging")), FolderHandle::Removal::Removed);
    // Hidden entries are included because the lock file is made hidden, and one left behind would
    // otherwise go unnoticed.
    QVERIFY(QDir(deep).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

KIV_TEST_CLASS(WindowsLongPathTest)
#include "WindowsLongPathTest.moc"
