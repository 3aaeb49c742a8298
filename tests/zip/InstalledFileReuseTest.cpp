#include "DiskTree.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"
#include "ZipWriter.h"
#ifndef Q_OS_WIN
#include "Unprivileged.h"
#endif
#include "platform/FileAccess.h"
#include "zip/DatabaseLayout.h"
#include "zip/ZipFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#ifndef Q_OS_WIN
#include <unistd.h>
#endif

// A member whose bytes are those of the installed file at its path becomes a new name of that
// file; anything else, or any doubt, is written as a copy. The installed files never change.

namespace {

const QString MemberPath = QStringLiteral("PE/x.sg");

// A member of several passes, so that a difference can lie in the first pass, the second or
// beyond what the comparison keeps of the output.
QByteArray largeContent()
{
    QByteArray content;
    for (int i = 0; content.size() < 3 * ZipFormat::PassSize + 1000; ++i)
        content += QByteArray::number(i) + ' ';
    return content;
}

QByteArray changedAt(QByteArray content, int offset)
{
    content[offset] = content[offset] == 'x' ? 'y' : 'x';
    return content;
}

// What the program's own platform layer sees at path, never through a link there; an index of
// 0 when nothing regular is there.
FileStatus statusAt(const QString &path)
{
    const QFileInfo info(path);
    FolderHandle folder;
    FileHandle file;
    FileStatus status;
    if (FolderHandle::open(info.path(), folder, FolderHandle::LinkAtPath::Follow)
            != FolderHandle::Open::Opened
        || !folder.openToRead(info.fileName(), file) || !file.status(&status))
        return FileStatus();
    return status;
}

bool isSameFile(const FileStatus &one, const FileStatus &other)
{
    return one.index != 0 && one.device == other.device && one.index == other.index;
}

} // namespace

class InstalledFileReuseTest : public QObject
{
    Q_OBJECT

private slots:
    void reusesOnlyTheSameBytes_data();
    void reusesOnlyTheSameBytes();
    void reusesAcrossThreads();
};

void InstalledFileReuseTest::reusesOnlyTheSameBytes_data()
{
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<QByteArray>("installed");
    // "file": a file with the installed bytes at the member's path; "link": a link there to
    // such a file outside the database; "missing": nothing there; "folder": a folder there;
    // "private": such a file with a mode the swap would change; "no database": the installed
    // folder is there but not named; "linked database": it is named by a link to it; "other
    // owner", "other group": such a file of nobody's, which the swap would make root's.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("reused");

    const QByteArray small = "signature bytes\n";
    const QByteArray large = largeContent();
    const int pass = ZipFormat::PassSize;
    QTest::newRow("equal bytes") << small << small << QStringLiteral("file") << true;
    QTest::newRow("equal bytes, several passes")
        << large << large << QStringLiteral("file") << true;
    QTest::newRow("empty file") << QByteArray() << QByteArray() << QStringLiteral("file") << true;
    QTest::newRow("same size, other bytes")
        << small << changedAt(small, 3) << QStringLiteral("file") << false;
    QTest::newRow("same size, other first pass")
        << large << changedAt(large, 10) << QStringLiteral("file") << false;
    QTest::newRow("same size, other second pass")
        << large << changedAt(large, pass + 10) << QStringLiteral("file") << false;
    QTest::newRow("same size, other last byte")
        << large << changedAt(large, large.size() - 1) << QStringLiteral("file") << false;
    QTest::newRow("other size") << small << small + "more" << QStringLiteral("file") << false;
    QTest::newRow("missing") << small << small << QStringLiteral("missing") << false;
    QTest::newRow("folder at the name") << small << small << QStringLiteral("folder") << false;
    QTest::newRow("no installed folder")
        << small << small << QStringLiteral("no database") << false;
#ifndef Q_OS_WIN
    QTest::newRow("link to an equal file") << small << small << QStringLiteral("link") << false;
    QTest::newRow("folder named by a link")
        << small << small << QStringLiteral("linked database") << false;
    QTest::newRow("mode the swap would change")
        << small << small << QStringLiteral("private") << false;
    QTest::newRow("owner the swap would change")
        << small << small << QStringLiteral("other owner") << false;
    QTest::newRow("group the swap would change")
        << small << small << QStringLiteral("other group") << false;
#endif
}

void InstalledFileReuseTest::reusesOnlyTheSameBytes()
{
    QFETCH(QByteArray, member);
    QFETCH(QByteArray, installed);
    QFETCH(QString, setup);
    QFETCH(bool, reused);

    ExtractionSandbox sandbox;
    const QString database = sandbox.root() + QStringLiteral("/installed");
    const QString installedFile = setup == QLatin1String("link")
        ? QString(sandbox.root() + QStringLiteral("/elsewhere.sg"))
        : QString(database + QLatin1Char('/') + MemberPath);
    QVERIFY(QDir().mkpath(database + QStringLiteral("/PE")));
    if (setup == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(installedFile));
    else if (setup != QLatin1String("missing"))
        QVERIFY(DiskTree::writeFile(installedFile, installed));
    if (setup == QLatin1String("link"))
        QVERIFY(QFile::link(installedFile, database + QLatin1Char('/') + MemberPath));
    if (setup == QLatin1String("private"))
        QVERIFY(QFile::setPermissions(installedFile, QFile::ReadOwner | QFile::WriteOwner));
#ifndef Q_OS_WIN
    if (setup.startsWith(QLatin1String("other "))) {
        if (::geteuid() != 0)
            QSKIP("needs root to give the file to another user");
        const bool owner = setup == QLatin1String("other owner");
        QCOMPARE(::chown(QFile::encodeName(installedFile).constData(),
                         owner ? uid_t(Unprivileged::UserId) : uid_t(-1),
                         owner ? gid_t(-1) : gid_t(Unprivileged::GroupId)),
                 0);
    }
#endif
    QString named = setup == QLatin1String("no database") ? QString() : database;
    if (setup == QLatin1String("linked database")) {
        named = sandbox.root() + QStringLiteral("/link-to-installed");
        QVERIFY(QFile::link(database, named));
    }
    const FileStatus before = statusAt(installedFile);

    ZipWriter writer;
    writer.addFile(QStringLiteral("db/a.sg"), "other member");
    writer.addFile(QStringLiteral("db/") + MemberPath, member);
    sandbox.reuseFrom(named);
    const ExtractionOutcome outcome = sandbox.extract(writer.toByteArray());
    QCOMPARE(outcome.status, int(ExitCode::Ok));
    QCOMPARE(outcome.count, 2u);
    QCOMPARE(outcome.reused, reused ? 1u : 0u);

    const QString staged = sandbox.stagingPath() + QStringLiteral("/db/") + MemberPath;
    QVERIFY(!QFileInfo(staged).isSymLink());
    QCOMPARE(DiskTree::readFile(staged), member);
    QCOMPARE(isSameFile(statusAt(staged), before), reused);
    if (setup != QLatin1String("missing") && setup != QLatin1String("folder")) {
        QCOMPARE(DiskTree::readFile(installedFile), installed);
        QVERIFY(isSameFile(statusAt(installedFile), before));
    }
}

// Hundreds of members unpacked by several threads, most of them unchanged: each thread finds
// its own way through the installed tree, and the count adds up.
void InstalledFileReuseTest::reusesAcrossThreads()
{
    ExtractionSandbox sandbox;
    const QString database = sandbox.root() + QStringLiteral("/installed");
    ZipWriter writer;
    QMap<QString, QByteArray> expected;
    quint32 unchanged = 0;
    for (int member = 0; member < 600; ++member) {
        const QString path
            = QStringLiteral("%1/s%2.sg").arg(DatabaseTypeFolders.at(member / 40)).arg(member);
        const QByteArray content = QByteArray::number(member).repeated(50 + member % 200);
        writer.addFile(QStringLiteral("db/") + path, content, member % 2 == 0);
        expected.insert(path, content);
        const bool changed = member % 7 == 0;
        QVERIFY(DiskTree::writeFile(database + QLatin1Char('/') + path,
                                    changed ? changedAt(content, 0) : content));
        unchanged += changed ? 0 : 1;
    }
    sandbox.reuseFrom(database);
    const ExtractionOutcome outcome = sandbox.extract(writer.toByteArray());
    QCOMPARE(outcome.fault, ZipFault::None);
    QCOMPARE(outcome.status, int(ExitCode::Ok));
    QCOMPARE(outcome.reused, unchanged);
    QCOMPARE(ExtractionSandbox::files(sandbox.stagingPath() + QStringLiteral("/db")), expected);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const FileStatus staged
            = statusAt(sandbox.stagingPath() + QStringLiteral("/db/") + it.key());
        const FileStatus installed = statusAt(database + QLatin1Char('/') + it.key());
        QCOMPARE(isSameFile(staged, installed),
                 DiskTree::readFile(database + QLatin1Char('/') + it.key()) == it.value());
    }
}

KIV_TEST_CLASS(InstalledFileReuseTest)

#include "InstalledFileReuseTest.moc"
