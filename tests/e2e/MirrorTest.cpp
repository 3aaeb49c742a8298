#include "ProcessRunner.h"
#include "TestRegistry.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {

const QString SourceDir = QString::fromUtf8(KIV_SOURCE_DIR);
const QString ReleasePath = QStringLiteral("/orvel/Kivscan/releases/tag/current-database");
const QString DownloadPath
    = QStringLiteral("/orvel/Kivscan/releases/download/current-database/db.zip");

QString exampleDatabase()
{
    return SourceDir + QStringLiteral("/examples/db");
}

QString python()
{
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Relative path to content of every file below the folder.
QMap<QString, QByteArray> treeContent(const QString &folder)
{
    QMap<QString, QByteArray> content;
    const QDir root(folder);
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        content.insert(root.relativeFilePath(path), fileBytes(path));
    }
    return content;
}

bool copyTree(const QString &from, const QString &to)
{
    const QDir source(from);
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + QLatin1Char('/') + source.relativeFilePath(path);
        const bool copied
            = it.fileInfo().isDir() ? QDir().mkpath(target) : QFile::copy(path, target);
        if (!copied)
            return false;
    }
    return true;
}

struct ScriptOutcome
{
    int exitCode = -1;
    QByteArray standardError;
};

ScriptOutcome runMakeMirror(const QStringList &arguments)
{
    QProcess process;
    process.start(python(),
                  QStringList { SourceDir + QStringLiteral("/scripts/make-mirror") } << arguments);
    ScriptOutcome outcome;
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit)
        outcome.exitCode = process.exitCode();
    outcome.standardError = process.readAllStandardError();
    return outcome;
}

ScriptOutcome publish(const QString &database, const QString &output, const QString &baseUrl)
{
    return runMakeMirror({ QStringLiteral("--base-url"), baseUrl, database, output });
}

// Python's own static file server on a loopback port, serving one folder as it is on disk.
class StaticWebServer
{
public:
    explicit StaticWebServer(const QString &folder)
    {
        for (int attempt = 0; attempt < 5 && !m_process; ++attempt)
            tryStart(folder, freePort());
    }

    ~StaticWebServer() { stop(); }

    bool isRunning() const { return m_process != nullptr; }
    QString url(const QString &path = QString()) const
    {
        return QStringLiteral("http://127.0.0.1:") + QString::number(m_port) + path;
    }

private:
    static quint16 freePort()
    {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
    }

    // The port was free a moment ago but may have been taken since; then the server exits and
    // the caller tries another one.
    void tryStart(const QString &folder, quint16 port)
    {
        if (port == 0)
            return;
        auto process = std::make_unique<QProcess>();
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->start(python(),
                       { QStringLiteral("-m"), QStringLiteral("http.server"),
                         QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("--directory"), folder, QString::number(port) });
        if (!process->waitForStarted(10000))
            return;
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired() && process->state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(200)) {
                m_process = std::move(process);
                m_port = port;
                return;
            }
            process->waitForFinished(50);
        }
        process->kill();
        process->waitForFinished(5000);
    }

    void stop()
    {
        if (!m_process)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        m_process.reset();
    }

    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
};

QJsonObject jsonReport(const ProcessOutcome &outcome)
{
    return QJsonDocument::fromJson(outcome.standardOutput).object();
}

QString describe(const ProcessOutcome &outcome)
{
    return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3")
        .arg(outcome.exitCode)
        .arg(QString::fromUtf8(outcome.standardOutput), QString::fromUtf8(outcome.standardError));
}

} // namespace

// A database published with make-mirror and served by a plain static web server is installed by
// the built program, recognised as up to date afterwards and after an identical republication,
// and recognised as changed when its content changes.
class MirrorTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installsFromStaticMirror();
    void refusesDatabasesTheProgramWouldRefuse_data();
    void refusesDatabasesTheProgramWouldRefuse();
    void manualPageRendersWithoutWarnings();

private:
    ProcessOutcome runProgram(const QString &releaseUrl, const QStringList &extra);

    std::unique_ptr<ProcessRunner> m_runner;
    QString m_database;
};

void MirrorTest::initTestCase()
{
    QVERIFY2(!python().isEmpty(), "python3 is needed to publish and serve the mirror");
    QVERIFY(QFileInfo(exampleDatabase() + QStringLiteral("/_init")).isFile());
}

ProcessOutcome MirrorTest::runProgram(const QString &releaseUrl, const QStringList &extra)
{
    return m_runner->run(QStringList { QStringLiteral("--nosettings"), QStringLiteral("-U"),
                                       releaseUrl, QStringLiteral("-D"), m_database }
                         << extra);
}

void MirrorTest::installsFromStaticMirror()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    m_runner = std::make_unique<ProcessRunner>();
    QVERIFY(m_runner->isValid());
    m_database = work.filePath(QStringLiteral("install/db"));
    const QString check = QStringLiteral("--check");

    const QString firstMirror = work.filePath(QStringLiteral("mirror-1"));
    QVERIFY(QDir().mkpath(firstMirror));
    StaticWebServer first(firstMirror);
    QVERIFY(first.isRunning());
    ScriptOutcome script = publish(exampleDatabase(), firstMirror, first.url());
    QVERIFY2(script.exitCode == 0, script.standardError.constData());

    ProcessOutcome outcome = runProgram(first.url(ReleasePath), { check });
    QVERIFY2(outcome.exitedWith(1), qPrintable(describe(outcome)));
    outcome = runProgram(first.url(ReleasePath), {});
    QVERIFY2(outcome.exitedWith(0), qPrintable(describe(outcome)));

    QMap<QString, QByteArray> installed = treeContent(m_database);
    const QByteArray record = installed.take(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, treeContent(exampleDatabase()));
    const QByteArray md5 = fileBytes(firstMirror + DownloadPath + QStringLiteral(".md5")).left(32);
    QCOMPARE(
        md5,
        QCryptographicHash::hash(fileBytes(firstMirror + DownloadPath), QCryptographicHash::Md5)
            .toHex());
    QVERIFY2(record.contains("\nMd5=" + md5 + '\n'), record.constData());
    QCOMPARE(QDir(work.filePath(QStringLiteral("install")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList { QStringLiteral("db") });

    outcome = runProgram(first.url(ReleasePath), { check, QStringLiteral("--json") });
    QVERIFY2(outcome.exitedWith(0), qPrintable(describe(outcome)));
    QJsonObject report = jsonReport(outcome);
    QCOMPARE(report.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    QCOMPARE(report.value(QStringLiteral("remoteMd5")).toString(), QString::fromLatin1(md5));
    QCOMPARE(report.value(QStringLiteral("installedMd5")).toString(), QString::fromLatin1(md5));

    // The same content published again, from a copy and under another address, is the same
    // release as far as the installed database is concerned.
    const QString copy = work.filePath(QStringLiteral("copy"));
    QVERIFY(copyTree(exampleDatabase(), copy));
    const QString secondMirror = work.filePath(QStringLiteral("mirror-2"));
    QVERIFY(QDir().mkpath(secondMirror));
    StaticWebServer second(secondMirror);
    QVERIFY(second.isRunning());
    script = publish(copy, secondMirror, second.url());
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    QCOMPARE(fileBytes(secondMirror + DownloadPath), fileBytes(firstMirror + DownloadPath));
    outcome = runProgram(second.url(ReleasePath), { check });
    QVERIFY2(outcome.exitedWith(0), qPrintable(describe(outcome)));

    // A changed signature makes a new release, which is offered and installed.
    const QString changed = copy + QStringLiteral("/PE/example-packer.sg");
    QVERIFY(writeFile(changed, fileBytes(changed) + "match: entry-point bytes E8000000\n"));
    QVERIFY(writeFile(copy + QStringLiteral("/ELF/added.sg"), "name: Added later\n"));
    script = publish(copy, secondMirror, second.url());
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    outcome = runProgram(second.url(ReleasePath), { check });
    QVERIFY2(outcome.exitedWith(1), qPrintable(describe(outcome)));
    outcome = runProgram(second.url(ReleasePath), { QStringLiteral("--quiet") });
    QVERIFY2(outcome.exitedWith(0), qPrintable(describe(outcome)));
    QVERIFY(outcome.standardOutput.isEmpty());
    installed = treeContent(m_database);
    installed.remove(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, treeContent(copy));
}

void MirrorTest::refusesDatabasesTheProgramWouldRefuse_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("expectedError");

    QTest::newRow("no signature file")
        << QStringLiteral("PE/readme.txt") << QByteArray("no signature file");
    QTest::newRow("device name") << QStringLiteral("aux.sg")
                                 << QByteArray("is a reserved device name");
    QTest::newRow("reserved character")
        << QStringLiteral("a:b.sg") << QByteArray("holds a control character");
    QTest::newRow("trailing dot") << QStringLiteral("PE/x.sg.")
                                  << QByteArray("ends with a dot or a blank");
}

// make-mirror stops before writing anything rather than publish an archive that every client
// would reject.
void MirrorTest::refusesDatabasesTheProgramWouldRefuse()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, expectedError);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString database = work.filePath(QStringLiteral("db"));
    QVERIFY(QDir().mkpath(database + QStringLiteral("/PE")));
    QVERIFY(writeFile(database + QLatin1Char('/') + fileName, "name: example\n"));
    const QString output = work.filePath(QStringLiteral("out"));

    const ScriptOutcome script = publish(database, output, QStringLiteral("http://127.0.0.1:1"));
    QCOMPARE(script.exitCode, 1);
    QVERIFY2(script.standardError.contains(expectedError), script.standardError.constData());
    QVERIFY(!QFileInfo::exists(output));
}

void MirrorTest::manualPageRendersWithoutWarnings()
{
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    if (man.isEmpty())
        QSKIP("man is not installed");
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    env.insert(QStringLiteral("MANPAGER"), QStringLiteral("cat"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(env);
    process.start(man,
                  { QStringLiteral("--warnings"), QStringLiteral("-l"),
                    SourceDir + QStringLiteral("/docs/kiv-update.1") });
    QVERIFY(process.waitForFinished(60000));
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(errors.isEmpty(), errors.constData());
    QCOMPARE(process.exitCode(), 0);
    const QByteArray page = process.readAllStandardOutput();
    QVERIFY(page.contains("EXIT STATUS"));
    QVERIFY(page.contains("Scan/Kiv/Database/Main/UpdateUrl"));
}

KIV_TEST_CLASS(MirrorTest)

#include "MirrorTest.moc"
