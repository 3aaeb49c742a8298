/*
 * Publishes the example database with the make-mirror script, serves the result with Python's file
 * server and drives the built updater against it, comparing files on disk, exit codes and reports.
 * publish() and runMakeMirror() run the script, StaticWebServer offers the folder it wrote, and
 * runProgram() runs the updater through m_runner on the folder in m_database. A test that uses
 * runProgram() therefore sets both fields first. initTestCase() keeps one archive in memory, which
 * publicationTime() compares its own archives with. Other tests stop at the script's error
 * message, and one renders the manual page.
 */
#include "ProcessRunner.h"
#include "TestRegistry.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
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
// Serves both as the path in an address and, appended to a mirror's folder, as the path of the
// file on disk, because the static server maps one straight to the other.
const QString DownloadPath
    = QStringLiteral("/orvel/Kivscan/releases/download/current-database/db.zip");
// Where make-mirror puts the JSON description of the release below its output folder;
// publishedAt() reads it from disk without a server.
const QString DocumentPath
    = QStringLiteral("/api/v3/repos/orvel/Kivscan/releases/tags/current-database");

QString exampleDatabase()
{
    return SourceDir + QStringLiteral("/examples/db");
}

QString python()
{
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

// A file that cannot be opened gives the same empty array as an empty file; initTestCase()
// therefore checks that its reference archive is not empty.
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

// Stops at the first failure and leaves what was copied so far. Hidden entries are not in the
// filter and stay behind, and QFile::copy() does not overwrite, so the target should not yet hold
// files of the same names.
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
        // mkpath() makes a subfolder when it comes up, since QFile::copy() does not create the
        // folder it copies into. With from "db" and path "db/PE/a.sg" the target is to +
        // "/PE/a.sg".
        const bool copied
            = it.fileInfo().isDir() ? QDir().mkpath(target) : QFile::copy(path, target);
        if (!copied)
            return false;
    }
    return true;
}

struct ScriptOutcome
{
    // Stays -1 when the script did not start, crashed or ran longer than a minute, which matches
    // neither the 0 nor the 1 the tests expect.
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

// SOURCE_DATE_EPOCH reaches the script only when given, whatever the environment of the test.
ScriptOutcome runMakeMirror(const QStringList &arguments,
                            const QByteArray &sourceDateEpoch = QByteArray())
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("SOURCE_DATE_EPOCH"));
    if (!sourceDateEpoch.isEmpty())
        environment.insert(QStringLiteral("SOURCE_DATE_EPOCH"),
                           QString::fromLatin1(sourceDateEpoch));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(python(),
                  QStringList { SourceDir + QStringLiteral("/scripts/make-mirror") } << arguments);
    ScriptOutcome outcome;
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit)
        outcome.exitCode = process.exitCode();
    outcome.standardOutput = process.readAllStandardOutput();
    outcome.standardError = process.readAllStandardError();
    return outcome;
}

ScriptOutcome publish(const QString &database, const QString &output, const QString &baseUrl,
                      const QStringList &extra = {})
{
    return runMakeMirror(QStringList { QStringLiteral("--base-url"), baseUrl, database, output }
                         << extra);
}

// The publication time the release document of a mirror shows, for the release and its archive.
QString publishedAt(const QString &mirror)
{
    const QJsonObject release = QJsonDocument::fromJson(fileBytes(mirror + DocumentPath)).object();
    const QString time = release.value(QStringLiteral("published_at")).toString();
    const QJsonObject archive
        = release.value(QStringLiteral("assets")).toArray().first().toObject();
    // Two different times give an empty string, which equals no expected time and which
    // isBetween() rejects, so one comparison in a test covers both fields.
    return archive.value(QStringLiteral("updated_at")).toString() == time ? time : QString();
}

// Drops the milliseconds because the published time has whole seconds. A run that starts at
// 12:00:05.700 and writes 12:00:05 would otherwise seem to be published before it began.
QDateTime currentSecond()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return now.addMSecs(-now.time().msec());
}

// Both ends count as inside, so a run that begins and ends within one second passes. Text that is
// not an ISO time gives an invalid moment and false.
bool isBetween(const QString &time, const QDateTime &first, const QDateTime &last)
{
    const QDateTime moment = QDateTime::fromString(time, Qt::ISODate);
    return moment.isValid() && moment >= first && moment <= last;
}

// Python's own static file server on a loopback port, serving one folder as it is on disk.
class StaticWebServer
{
public:
    explicit StaticWebServer(const QString &folder)
    {
        // Stops at the first server that answers; after five failures m_process stays null and
        // isRunning() returns false, which the tests check before they use the address.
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
    // Asks the system for an unused port by listening on port 0. The probe is closed on return,
    // which frees the number for the server; a result of 0 means that none was found.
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
        // The server logs its requests and nothing here reads them; an unread pipe could fill up
        // and block it.
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        process->start(python(),
                       { QStringLiteral("-m"), QStringLiteral("http.server"),
                         QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                         QStringLiteral("--directory"), folder, QString::number(port) });
        if (!process->waitForStarted(10000))
            return;
        QDeadlineTimer deadline(15000);
        // Tries to connect until the port answers, because a started process may not be listening
        // yet. The loop ends early when the process has exited, and gives up after about 15
        // seconds.
        while (!deadline.hasExpired() && process->state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(200)) {
                m_process = std::move(process);
                m_port = port;
                return;
            }
            // Serves as the pause between two attempts and lets QProcess notice an exit; with no
            // event loop running, state() would otherwise go on saying Running.
            process->waitForFinished(50);
        }
        process->kill();
        process->waitForFinished(5000);
    }

    // Asks the server to end, and kills it when it has not done so within five seconds. Resetting
    // the pointer makes a second call do nothing.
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
    // The two outputs go in with one arg() call, which replaces both markers at once; a "%3"
    // inside the standard output is thus left as it stands.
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
    void namesArchiveAddressBelowPath();
    void publicationTime_data();
    void publicationTime();
    void republicationOfSameArchiveKeepsItsTime();
    void refusesMalformedTimes_data();
    void refusesMalformedTimes();
    void manualPageRendersWithoutWarnings();

private:
    ProcessOutcome runProgram(const QString &releaseUrl, const QStringList &extra);

    std::unique_ptr<ProcessRunner> m_runner;
    QString m_database;
    QByteArray m_referenceArchive; // the example database, published with a time of its own
};

void MirrorTest::initTestCase()
{
    QVERIFY2(!python().isEmpty(), "python3 is needed to publish and serve the mirror");
    QVERIFY(QFileInfo(exampleDatabase() + QStringLiteral("/_init")).isFile());

    QTemporaryDir work;
    QVERIFY(work.isValid());
    // The date differs from those publicationTime() uses, so an archive that took up its
    // publication time would not equal this reference.
    const ScriptOutcome script
        = publish(exampleDatabase(), work.path(), QStringLiteral("http://127.0.0.1:1"),
                  { QStringLiteral("--date"), QStringLiteral("2031-07-08T09:10:11Z") });
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    m_referenceArchive = fileBytes(work.path() + DownloadPath);
    QVERIFY(!m_referenceArchive.isEmpty());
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
    // Declared after the temporary folder, so it is destroyed first and the server has stopped
    // when its files are removed. It starts before the mirror is published because its address is
    // the script's base URL.
    StaticWebServer first(firstMirror);
    QVERIFY(first.isRunning());
    ScriptOutcome script = publish(exampleDatabase(), firstMirror, first.url());
    QVERIFY2(script.exitCode == 0, script.standardError.constData());

    // Nothing is installed yet, which --check reports with exit code 1, the same as for an
    // outdated database.
    ProcessOutcome outcome = runProgram(first.url(ReleasePath), { check });
    QVERIFY2(outcome.exitedWith(1), qPrintable(describe(outcome)));
    outcome = runProgram(first.url(ReleasePath), {});
    QVERIFY2(outcome.exitedWith(0), qPrintable(describe(outcome)));

    QMap<QString, QByteArray> installed = treeContent(m_database);
    // The updater's own record is not part of the published files. It is taken out so that the
    // rest can be compared file by file, and kept for the check of its MD5.
    const QByteArray record = installed.take(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, treeContent(exampleDatabase()));
    // An MD5 in hexadecimal has 32 digits; whatever follows them in the .md5 file is left out.
    const QByteArray md5 = fileBytes(firstMirror + DownloadPath + QStringLiteral(".md5")).left(32);
    QCOMPARE(
        md5,
        QCryptographicHash::hash(fileBytes(firstMirror + DownloadPath), QCryptographicHash::Md5)
            .toHex());
    // The line breaks on both sides make this match a whole line, not the end of another key or a
    // longer value.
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
    // The old content is read in full as an argument before writeFile() opens the file and so
    // empties it. Together with the file added next, this covers both an edited and a new
    // signature.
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

    // The file is the only one in the database, so its name alone decides: with .txt there is no
    // signature to publish.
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
    // writeFile() makes no folders, and two of the rows put their file below PE.
    QVERIFY(QDir().mkpath(database + QStringLiteral("/PE")));
    QVERIFY(writeFile(database + QLatin1Char('/') + fileName, "name: example\n"));
    // Not created here, so that its absence at the end shows that the script wrote nothing.
    const QString output = work.filePath(QStringLiteral("out"));

    const ScriptOutcome script = publish(database, output, QStringLiteral("http://127.0.0.1:1"));
    QCOMPARE(script.exitCode, 1);
    QVERIFY2(script.standardError.contains(expectedError), script.standardError.constData());
    QVERIFY(!QFileInfo::exists(output));
}

// A release address must begin with /<owner>/<repo>, so a mirror below a path is offered by the
// address of its archive, which the program installs from like any ZIP address.
void MirrorTest::namesArchiveAddressBelowPath()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    m_runner = std::make_unique<ProcessRunner>();
    QVERIFY(m_runner->isValid());
    m_database = work.filePath(QStringLiteral("install/db"));
    const QString served = work.filePath(QStringLiteral("www"));
    QVERIFY(QDir().mkpath(served));
    StaticWebServer server(served);
    QVERIFY(server.isRunning());

    // The server offers www while the mirror lies two folders deeper, so its files have
    // /sub/mirror in front of the release path. The base URL ends in a slash here, and the address
    // expected below shows that the slash must not be doubled.
    const ScriptOutcome script = publish(exampleDatabase(), served + QStringLiteral("/sub/mirror"),
                                         server.url(QStringLiteral("/sub/mirror/")));
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    const QString archiveUrl = server.url(QStringLiteral("/sub/mirror") + DownloadPath);
    const QByteArray advice = "then run: kiv-update -U " + archiveUrl.toUtf8() + '\n';
    QVERIFY2(script.standardOutput.endsWith(advice), script.standardOutput.constData());
    QVERIFY(script.standardOutput.contains("must begin with /<owner>/<repo>"));

    ProcessOutcome outcome = runProgram(archiveUrl, {});
    QVERIFY2(outcome.exitedWith(0), qPrintable(describe(outcome)));
    QMap<QString, QByteArray> installed = treeContent(m_database);
    installed.remove(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, treeContent(exampleDatabase()));
    outcome = runProgram(archiveUrl, { QStringLiteral("--check") });
    QVERIFY2(outcome.exitedWith(0), qPrintable(describe(outcome)));
}

void MirrorTest::publicationTime_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("sourceDateEpoch");
    QTest::addColumn<QString>("expected"); // empty: the time of the run

    const QString date = QStringLiteral("--date");
    QTest::newRow("now by default") << QStringList() << QByteArray() << QString();
    // 1800000000 seconds are 20833 days and 28800 seconds, and the remainder is eight in the
    // morning.
    QTest::newRow("SOURCE_DATE_EPOCH")
        << QStringList() << QByteArray("1800000000") << QStringLiteral("2027-01-15T08:00:00Z");
    QTest::newRow("--date") << QStringList { date, QStringLiteral("2027-03-04T05:06:07Z") }
                            << QByteArray() << QStringLiteral("2027-03-04T05:06:07Z");
    // The zone is converted, not dropped: 05:06:07 at two hours ahead of UTC is 03:06:07 in UTC.
    QTest::newRow("--date in another zone")
        << QStringList { date, QStringLiteral("2027-03-04T05:06:07+02:00") } << QByteArray()
        << QStringLiteral("2027-03-04T03:06:07Z");
    QTest::newRow("--date before SOURCE_DATE_EPOCH")
        << QStringList { date, QStringLiteral("2027-03-04T05:06:07Z") } << QByteArray("1800000000")
        << QStringLiteral("2027-03-04T05:06:07Z");
}

// The release shows when it was published, while the archive stays the same whatever the time:
// a client must not download an unchanged database again because it was published again.
void MirrorTest::publicationTime()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, sourceDateEpoch);
    QFETCH(QString, expected);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString mirror = work.path();
    // The two readings bracket the run, so the default time is checked without knowing the second
    // in which the script took it.
    const QDateTime before = currentSecond();
    // Calls runMakeMirror() directly because publish() cannot pass a SOURCE_DATE_EPOCH.
    const ScriptOutcome script = runMakeMirror(QStringList { QStringLiteral("--base-url"),
                                                             QStringLiteral("http://127.0.0.1:1"),
                                                             exampleDatabase(), mirror }
                                                   << arguments,
                                               sourceDateEpoch);
    const QDateTime after = currentSecond();
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    const QString time = publishedAt(mirror);
    if (expected.isEmpty())
        QVERIFY2(isBetween(time, before, after), qPrintable(time));
    else
        QCOMPARE(time, expected);
    QCOMPARE(fileBytes(mirror + DownloadPath), m_referenceArchive);
}

// Publishing an unchanged folder again keeps the time of its first publication, so the Archive:
// time a client shows is when that content appeared; changed content shows the new time.
void MirrorTest::republicationOfSameArchiveKeepsItsTime()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    m_runner = std::make_unique<ProcessRunner>();
    QVERIFY(m_runner->isValid());
    m_database = work.filePath(QStringLiteral("install/db"));
    const QString mirror = work.filePath(QStringLiteral("mirror"));
    QVERIFY(QDir().mkpath(mirror));
    StaticWebServer server(mirror);
    QVERIFY(server.isRunning());
    const QString copy = work.filePath(QStringLiteral("copy"));
    QVERIFY(copyTree(exampleDatabase(), copy));
    const QString first = QStringLiteral("2027-03-04T05:06:07Z");

    ScriptOutcome script = publish(copy, mirror, server.url(), { QStringLiteral("--date"), first });
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    // Without --date a first publication would show the current time, so getting the earlier time
    // back shows that it was kept from the mirror already there.
    script = publish(copy, mirror, server.url());
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    QCOMPARE(publishedAt(mirror), first);
    const QStringList check { QStringLiteral("--check"), QStringLiteral("--json") };
    ProcessOutcome outcome = runProgram(server.url(ReleasePath), check);
    // Exit code 1 here and below fits the missing database, as this test installs none; what
    // counts is the time in the report.
    QVERIFY2(outcome.exitedWith(1), qPrintable(describe(outcome)));
    QCOMPARE(jsonReport(outcome).value(QStringLiteral("archiveTime")).toString(), first);

    QVERIFY(writeFile(copy + QStringLiteral("/ELF/added.sg"), "name: Added later\n"));
    const QDateTime before = currentSecond();
    script = publish(copy, mirror, server.url());
    const QDateTime after = currentSecond();
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    const QString second = publishedAt(mirror);
    QVERIFY2(isBetween(second, before, after), qPrintable(second));
    outcome = runProgram(server.url(ReleasePath), check);
    QVERIFY2(outcome.exitedWith(1), qPrintable(describe(outcome)));
    QCOMPARE(jsonReport(outcome).value(QStringLiteral("archiveTime")).toString(), second);
}

void MirrorTest::refusesMalformedTimes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("sourceDateEpoch");
    QTest::addColumn<QByteArray>("expectedError");

    QTest::newRow("--date not a time")
        << QStringList { QStringLiteral("--date"), QStringLiteral("yesterday") } << QByteArray()
        << QByteArray("--date is not an ISO 8601 time");
    // 1.8e9 equals 1800000000 as a floating-point number, but the variable has to be whole seconds
    // written in digits.
    QTest::newRow("SOURCE_DATE_EPOCH not whole seconds")
        << QStringList() << QByteArray("1.8e9")
        << QByteArray("SOURCE_DATE_EPOCH is not a number of seconds");
}

void MirrorTest::refusesMalformedTimes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, sourceDateEpoch);
    QFETCH(QByteArray, expectedError);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    // Must still be missing at the end: a bad time has to be refused before the folder is made.
    const QString output = work.filePath(QStringLiteral("out"));
    const ScriptOutcome script
        = runMakeMirror(QStringList { QStringLiteral("--base-url"), QStringLiteral("http://h"),
                                      exampleDatabase(), output }
                            << arguments,
                        sourceDateEpoch);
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
    // Width, pager and locale are fixed so that the user's own settings cannot change the page or
    // open an interactive pager.
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    env.insert(QStringLiteral("MANPAGER"), QStringLiteral("cat"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(env);
    // --warnings sends the formatter's complaints to standard error, and -l renders the given file
    // instead of looking up an installed page.
    process.start(man,
                  { QStringLiteral("--warnings"), QStringLiteral("-l"),
                    SourceDir + QStringLiteral("/docs/kiv-update.1") });
    QVERIFY(process.waitForFinished(60000));
    const QByteArray errors = process.readAllStandardError();
    // Looked at before the exit code, so that a failure shows the warnings themselves; a page with
    // warnings can still end with exit code 0.
    QVERIFY2(errors.isEmpty(), errors.constData());
    QCOMPARE(process.exitCode(), 0);
    const QByteArray page = process.readAllStandardOutput();
    QVERIFY(page.contains("EXIT STATUS"));
    // Found only if the name is printed in one piece, so this also catches a line break or a
    // hyphen put inside it.
    QVERIFY(page.contains("Scan/Kiv/Database/Main/UpdateUrl"));
}

KIV_TEST_CLASS(MirrorTest)

#include "MirrorTest.moc"
