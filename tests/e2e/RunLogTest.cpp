#include "TestRegistry.h"
#include "UpdateScene.h"
#include "platform/LogFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

// The log a scheduled run keeps (--log): one block per run with the report and every error line,
// whatever the streams were asked to show, in a file that no one can redirect.
class RunLogTest : public QObject
{
    Q_OBJECT

private slots:
    void appendsOneBlockPerRun();
    void keepsThePlainReport_data();
    void keepsThePlainReport();
    void keepsTheRequestLog();
    void keepsTheFailureDetailOnce();
    void keepsCommandLineErrors();
    void rotatesBeforePassingTheCap();
    void unwritableLogLeavesTheExitCode();
#ifndef Q_OS_WIN
    void refusesWhatIsNoPlainFile_data();
    void refusesWhatIsNoPlainFile();
    void refusesAnotherUsersLog();
    void logFromTrustedSettingsOnly_data();
    void logFromTrustedSettingsOnly();
#endif
};

namespace {

const QString OldMd5 = QStringLiteral("ffffffffffffffffffffffffffffffff");

QString logPath(const UpdateScene &scene)
{
    return scene.runner.rootPath() + QStringLiteral("/logs/kiv-update.log");
}

QStringList withLog(const UpdateScene &scene, const QStringList &arguments = {})
{
    return QStringList { QStringLiteral("--log"), logPath(scene) } + arguments;
}

bool makeLogFolder(const UpdateScene &scene)
{
    return QDir().mkpath(QFileInfo(logPath(scene)).path());
}

// The blocks of a log, each as the operation its first line names, a colon and a line feed,
// then the lines after that first line, which must also give the time and the version.
QList<QByteArray> blocksOf(const QByteArray &log)
{
    static const QRegularExpression header(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ kiv-update v4\\.0\\.0 (\\w+)$"));
    QList<QByteArray> blocks;
    QList<QByteArray> lines = log.split('\n');
    if (lines.last().isEmpty())
        lines.removeLast(); // after the last line feed
    else
        return { "no line feed at the end" };
    for (const QByteArray &line : qAsConst(lines)) {
        const QRegularExpressionMatch match = header.match(QString::fromUtf8(line));
        if (match.hasMatch())
            blocks.append(match.captured(1).toUtf8() + ":\n");
        else if (!blocks.isEmpty())
            blocks.last() += line + '\n';
        else
            return { "text before the first block: " + line };
    }
    return blocks;
}

QByteArray block(const char *operation, const QByteArray &lines)
{
    return QByteArray(operation) + ":\n" + lines;
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Each run appends its block and leaves the ones before; the report reaches the streams as
// without the log.
void RunLogTest::appendsOneBlockPerRun()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    QVERIFY(makeLogFolder(scene));
    const ProcessOutcome plain = scene.run({ QStringLiteral("--check") });
    QVERIFY(plain.exitedWith(1));

    const ProcessOutcome check = scene.run(withLog(scene, { QStringLiteral("--check") }));
    QVERIFY2(check.exitedWith(1), check.standardError.constData());
    QCOMPARE(check.standardOutput, plain.standardOutput);
    QCOMPARE(check.standardError, QByteArray());
    QCOMPARE(blocksOf(fileContent(logPath(scene))),
             QList<QByteArray> { block("check", plain.standardOutput) });

    const ProcessOutcome update = scene.run(withLog(scene));
    QVERIFY2(update.exitedWith(0), update.standardError.constData());
    QVERIFY(update.standardOutput.contains("Installed 4 signatures"));
    QCOMPARE(blocksOf(fileContent(logPath(scene))),
             (QList<QByteArray> { block("check", plain.standardOutput),
                                  block("update", update.standardOutput) }));
#ifndef Q_OS_WIN
    // Made for its owner alone.
    struct stat info
    {
    };
    QCOMPARE(::stat(QFile::encodeName(logPath(scene)).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));
#endif
}

void RunLogTest::keepsThePlainReport_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("published");
    QTest::addColumn<int>("code");
    const QString check = QStringLiteral("--check");
    const QString quiet = QStringLiteral("--quiet");
    const QString json = QStringLiteral("--json");
    QTest::newRow("quiet check") << QStringList { check, quiet } << true << 1;
    QTest::newRow("JSON check") << QStringList { check, json } << true << 1;
    QTest::newRow("quiet failure") << QStringList { check, quiet } << false << 2;
    QTest::newRow("JSON failure") << QStringList { check, json } << false << 2;
    QTest::newRow("JSON quiet failure") << QStringList { check, json, quiet } << false << 2;
}

// Whatever --quiet and --json keep off the streams, the log holds what a plain text run shows on
// both: the labelled lines, the final sentence and the error line.
void RunLogTest::keepsThePlainReport()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, published);
    QFETCH(int, code);

    UpdateScene scene;
    if (published)
        QVERIFY(scene.prepareUpdate());
    else
        QVERIFY(scene.installDatabase("old", OldMd5)); // and the server knows no release
    QVERIFY(makeLogFolder(scene));
    const ProcessOutcome plain = scene.run({ QStringLiteral("--check") });
    QVERIFY(plain.exitedWith(code));
    QVERIFY(!plain.standardOutput.isEmpty());
    QCOMPARE(plain.standardError.isEmpty(), code < 2);
    const ProcessOutcome unlogged = scene.run(arguments);

    const ProcessOutcome logged = scene.run(withLog(scene, arguments));
    QVERIFY2(logged.exitedWith(code), logged.standardError.constData());
    QCOMPARE(logged.standardOutput, unlogged.standardOutput);
    QCOMPARE(logged.standardError, unlogged.standardError);
    QCOMPARE(blocksOf(fileContent(logPath(scene))),
             QList<QByteArray> { block("check", plain.standardOutput + plain.standardError) });
}

// A line that any part of the program writes to standard error is kept, the request log's too.
void RunLogTest::keepsTheRequestLog()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    QVERIFY(makeLogFolder(scene));
    // Its final sentence names the whole command for a run with --verbose.
    const QStringList check { QStringLiteral("--check"), QStringLiteral("--verbose") };
    const ProcessOutcome plain = scene.run(check);
    const ProcessOutcome logged
        = scene.run(withLog(scene, check + QStringList { QStringLiteral("--quiet") }));
    QVERIFY(logged.exitedWith(1));
    QVERIFY2(logged.standardError.contains("kiv-update: GET "), logged.standardError.constData());
    QCOMPARE(blocksOf(fileContent(logPath(scene))),
             QList<QByteArray> { block("check", logged.standardError + plain.standardOutput) });
}

// A JSON run with --verbose writes where and why it failed on standard error as well; the log
// holds that line once, as a plain run writes it.
void RunLogTest::keepsTheFailureDetailOnce()
{
    UpdateScene scene;
    QVERIFY(scene.installDatabase("old", OldMd5)); // and the server knows no release
    QVERIFY(makeLogFolder(scene));
    const ProcessOutcome plain = scene.run({ QStringLiteral("--check") });
    QVERIFY(plain.exitedWith(2));
    const QList<QByteArray> errorLines = plain.standardError.split('\n');
    QCOMPARE(errorLines.size(), 3); // the error line, the detail line, nothing after the last
    const QByteArray detailLine = errorLines.at(1) + '\n';

    const ProcessOutcome logged = scene.run(withLog(
        scene,
        { QStringLiteral("--check"), QStringLiteral("--json"), QStringLiteral("--verbose") }));
    QVERIFY(logged.exitedWith(2));
    QVERIFY2(logged.standardError.endsWith(detailLine), logged.standardError.constData());
    QCOMPARE(fileContent(logPath(scene)).count(detailLine), 1);
}

// A run that ends before it starts, for a bad option or bad settings, leaves its error in a log
// named before it; a log that is plainly wrong ends the run at once.
void RunLogTest::keepsCommandLineErrors()
{
    UpdateScene scene;
    QVERIFY(makeLogFolder(scene));
    const ProcessOutcome bad = scene.runner.run(withLog(scene, { QStringLiteral("--bogus") }));
    QVERIFY(bad.exitedWith(4));
    QCOMPARE(bad.standardError, QByteArray("kiv-update: unknown option: --bogus\n"));
    QCOMPARE(blocksOf(fileContent(logPath(scene))),
             QList<QByteArray> { block("update", bad.standardError) });

    const ProcessOutcome empty = scene.runner.run({ QStringLiteral("--log"), QString() });
    QVERIFY(empty.exitedWith(4));
    QCOMPARE(empty.standardError, QByteArray("kiv-update: --log requires a file name\n"));

    const QString missing = scene.runner.rootPath() + QStringLiteral("/no-such-folder/run.log");
    const ProcessOutcome nowhere
        = scene.run({ QStringLiteral("--check"), QStringLiteral("--log"), missing });
    QVERIFY(nowhere.exitedWith(4));
    QCOMPARE(nowhere.standardOutput, QByteArray());
    QCOMPARE(nowhere.standardError,
             "kiv-update: cannot write the log " + QDir::toNativeSeparators(missing).toUtf8()
                 + ": there is no folder "
                 + QDir::toNativeSeparators(QFileInfo(missing).path()).toUtf8() + "\n");
    QVERIFY(!QFileInfo::exists(missing));
}

// A block that would take the log past the cap goes into a fresh file; the full one replaces the
// one kept before.
void RunLogTest::rotatesBeforePassingTheCap()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    QVERIFY(makeLogFolder(scene));
    const QByteArray full = QByteArray(int(LogFileCap) - 100, 'x') + '\n';
    QVERIFY(writeBytes(logPath(scene), full));
    QVERIFY(writeBytes(logPath(scene) + QStringLiteral(".1"), "the log before\n"));
    const ProcessOutcome plain = scene.run({ QStringLiteral("--check") });

    const ProcessOutcome first = scene.run(withLog(scene, { QStringLiteral("--check") }));
    QVERIFY2(first.exitedWith(1), first.standardError.constData());
    QCOMPARE(fileContent(logPath(scene) + QStringLiteral(".1")), full);
    QCOMPARE(blocksOf(fileContent(logPath(scene))),
             QList<QByteArray> { block("check", plain.standardOutput) });

    // Below the cap again: appended.
    const ProcessOutcome second = scene.run(withLog(scene, { QStringLiteral("--check") }));
    QVERIFY(second.exitedWith(1));
    QCOMPARE(blocksOf(fileContent(logPath(scene))).size(), 2);
    QCOMPARE(fileContent(logPath(scene) + QStringLiteral(".1")), full);
}

// A log that passes the first look but cannot be written in the end costs one line on standard
// error, and the run's exit code stays what the operation made it.
void RunLogTest::unwritableLogLeavesTheExitCode()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    QVERIFY(makeLogFolder(scene));
    const QByteArray full = QByteArray(int(LogFileCap), 'x');
    QVERIFY(writeBytes(logPath(scene), full));
    // The full log cannot be moved aside: a folder stands at the kept name.
    QVERIFY(QDir().mkpath(logPath(scene) + QStringLiteral(".1/inside")));

    const ProcessOutcome outcome = scene.run(withLog(scene, { QStringLiteral("--check") }));
    QVERIFY(outcome.exitedWith(1));
    QVERIFY(outcome.standardOutput.contains("An update is available."));
    const QByteArray expected = "kiv-update: cannot write the log "
        + QDir::toNativeSeparators(logPath(scene)).toUtf8() + ": cannot move it to ";
    QVERIFY2(outcome.standardError.startsWith(expected), outcome.standardError.constData());
    QCOMPARE(outcome.standardError.count('\n'), 1);
    QCOMPARE(fileContent(logPath(scene)), full);
}

#ifndef Q_OS_WIN

void RunLogTest::refusesWhatIsNoPlainFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("symbolic link") << QStringLiteral("link") << QByteArray("it is a symbolic link");
    QTest::newRow("dangling link")
        << QStringLiteral("dangling") << QByteArray("it is a symbolic link");
    QTest::newRow("hard link") << QStringLiteral("hard")
                               << QByteArray("it has 2 names (hard links)");
    QTest::newRow("folder") << QStringLiteral("folder") << QByteArray("it is not a regular file");
    QTest::newRow("pipe") << QStringLiteral("pipe") << QByteArray("it is not a regular file");
}

// What another user may plant at the log's name in a shared folder is refused before the run
// starts, and what it leads to is never touched.
void RunLogTest::refusesWhatIsNoPlainFile()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, reason);

    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    QVERIFY(makeLogFolder(scene));
    const QString target = scene.runner.rootPath() + QStringLiteral("/important");
    QVERIFY(writeBytes(target, "root's own\n"));
    const QByteArray log = QFile::encodeName(logPath(scene));
    const QByteArray targetName = QFile::encodeName(target);
    if (kind == QLatin1String("link"))
        QCOMPARE(::symlink(targetName.constData(), log.constData()), 0);
    else if (kind == QLatin1String("dangling"))
        QCOMPARE(::symlink(QByteArray(targetName + "-missing").constData(), log.constData()), 0);
    else if (kind == QLatin1String("hard"))
        QCOMPARE(::link(targetName.constData(), log.constData()), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(logPath(scene)));
    else
        QCOMPARE(::mkfifo(log.constData(), 0600), 0);

    const ProcessOutcome outcome = scene.run(withLog(scene, { QStringLiteral("--check") }));
    QVERIFY(outcome.exitedWith(4));
    QCOMPARE(outcome.standardOutput, QByteArray());
    QCOMPARE(outcome.standardError,
             "kiv-update: cannot write the log " + log + ": " + reason + "\n");
    QCOMPARE(fileContent(target), QByteArray("root's own\n"));
    QVERIFY(!QFileInfo::exists(target + QStringLiteral("-missing")));
    QCOMPARE(scene.release.archiveRequests(), 0);
}

// A run as root that stays root writes only to a log of root's: one that another user put there
// is left alone, and the run's outcome stands.
void RunLogTest::refusesAnotherUsersLog()
{
    if (::geteuid() != 0)
        QSKIP("needs root, whose run is the one to protect");
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    QVERIFY(makeLogFolder(scene));
    QVERIFY(writeBytes(logPath(scene), "nobody's\n"));
    QCOMPARE(::chown(QFile::encodeName(logPath(scene)).constData(), 65534, 65534), 0);

    const ProcessOutcome outcome = scene.run(withLog(scene, { QStringLiteral("--check") }));
    QVERIFY(outcome.exitedWith(1));
    QVERIFY2(outcome.standardError.startsWith("kiv-update: cannot write the log "
                                              + QFile::encodeName(logPath(scene))
                                              + ": it belongs to "),
             outcome.standardError.constData());
    QVERIFY2(outcome.standardError.endsWith(", and this run acts as root\n"),
             outcome.standardError.constData());
    QCOMPARE(fileContent(logPath(scene)), QByteArray("nobody's\n"));
}

void RunLogTest::logFromTrustedSettingsOnly_data()
{
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<bool>("onCommandLine");
    QTest::addColumn<QByteArray>("reason"); // empty: the log is written
    QTest::newRow("private settings") << 0600 << false << QByteArray();
    QTest::newRow("others may write the settings")
        << 0602 << false << QByteArray("writable by others");
    QTest::newRow("group may write the settings")
        << 0620 << false << QByteArray("writable by its group");
    QTest::newRow("the command line wins") << 0602 << true << QByteArray();
}

// A log named in settings that others can change would let them choose a file for this user to
// append to: such a store may not name one.
void RunLogTest::logFromTrustedSettingsOnly()
{
    QFETCH(int, fileMode);
    QFETCH(bool, onCommandLine);
    QFETCH(QByteArray, reason);

    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    QVERIFY(makeLogFolder(scene));
    const QString folder = scene.runner.rootPath() + QStringLiteral("/settings");
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    const QString settings = folder + QStringLiteral("/kiv.ini");
    const QString stored = scene.runner.rootPath() + QStringLiteral("/stored.log");
    QVERIFY(
        writeBytes(settings, "[Scan]\nKiv\\Update\\LogFile=" + QFile::encodeName(stored) + "\n"));
    QCOMPARE(::chmod(QFile::encodeName(settings).constData(), mode_t(fileMode)), 0);

    QStringList arguments {
        QStringLiteral("--check"), QStringLiteral("-s"), settings,      QStringLiteral("-U"),
        scene.release.sourceUrl(), QStringLiteral("-D"), scene.database
    };
    if (onCommandLine)
        arguments += withLog(scene);
    const ProcessOutcome outcome = scene.runner.run(arguments);
    if (reason.isEmpty()) {
        QVERIFY2(outcome.exitedWith(1), outcome.standardError.constData());
        const QString written = onCommandLine ? logPath(scene) : stored;
        QCOMPARE(blocksOf(fileContent(written)),
                 QList<QByteArray> { block("check", outcome.standardOutput) });
        QCOMPARE(QFileInfo::exists(stored), !onCommandLine);
        return;
    }
    QVERIFY(outcome.exitedWith(4));
    QVERIFY2(outcome.standardError.startsWith("kiv-update: Refusing to write the log of "
                                              "Scan/Kiv/Update/LogFile: others can change it "
                                              "through "),
             outcome.standardError.constData());
    QVERIFY2(outcome.standardError.endsWith("(" + reason + ")\n"),
             outcome.standardError.constData());
    QVERIFY(!QFileInfo::exists(stored));
}

#endif

KIV_TEST_CLASS(RunLogTest)

#include "RunLogTest.moc"
