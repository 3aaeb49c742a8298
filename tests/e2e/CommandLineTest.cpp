/*
 * Runs the built program with whole argument lists and compares exit code, standard output and
 * standard error, mostly byte for byte. The rows of the data slots fix the order in which a
 * command line is judged: reading goes from left to right and its first error wins, then come help
 * and version, then conflicts between options, then the settings. The other tests prepare files
 * under the runner's root, and some a local server, to cover settings, an interrupt during a
 * transfer, and the manual page, which is read without starting the program.
 */
#include "HttpTestServer.h"
#include "ProcessRunner.h"
#include "TestRegistry.h"

#include <QtTest>

namespace {

// The whole help page, compared byte for byte, so a change to the program's text has to be
// repeated here. Its first line is the same as the version output. The page does not list
// --timeout and -?, which the tests below use.
const QByteArray ExpectedHelp
    = "kiv-update v4.0.0\n"
      "Kivscan signature database updater\n"
      "\n"
      "Usage: kiv-update [options]\n"
      "\n"
      "Without options the main database is updated when a newer one is available.\n"
      "\n"
      "  -h, --help                Display this help.\n"
      "  -v, --version             Display version information.\n"
      "  -c, --check               Check only (exit 1 when an update is available).\n"
      "  -u, --update              Install an available update (default).\n"
      "  -f, --force               Reinstall even when up to date.\n"
      "  -D, --database <path>     Main database folder.\n"
      "  -U, --url <url>           GitHub release page or ZIP URL.\n"
      "  -s, --settings <ini>      Read this settings file.\n"
      "      --nosettings          Ignore stored settings.\n"
      "  -j, --json                Print the result as JSON.\n"
      "  -q, --quiet               Print errors only.\n"
      "      --verbose             Describe each network request on standard error.\n"
      "      --retry-for <seconds> Retry failed requests for up to this long.\n"
      "      --public-key <key>    Accept only archives signed with this minisign key.\n"
      "      --archive <file>      Install this local ZIP file instead of downloading.\n"
      "      --min-age <duration>  Install an update only once it is public this long.\n"
      "      --test-command <cmd>  Run this test on a new database before it is used.\n"
      "      --test-timeout <sec>  Stop the test after this many seconds (300).\n"
      "      --on-update <cmd>     Run this command after a new database is installed.\n"
      "      --rollback            Put back the database installed before this one.\n"
      "      --log <file>          Append each run's report and errors to this file.\n"
      "\n"
      "Default source: https://github.com/orvel/Kivscan/releases/tag/current-database\n"
      "Settings: Scan/Kiv/Database/Main/Path, Scan/Kiv/Database/Main/UpdateUrl,\n"
      "          Scan/Kiv/Update/RetryFor, Scan/Kiv/Update/PublicKey,\n"
      "          Scan/Kiv/Update/MinAge, Scan/Kiv/Update/TestCommand,\n"
      "          Scan/Kiv/Update/TestTimeout, Scan/Kiv/Update/OnUpdate,\n"
      "          Scan/Kiv/Update/LogFile\n"
      "API token: GITHUB_TOKEN, else GH_TOKEN (sent only to the REST API over https)\n"
      "Exit codes: 0 current/installed, 1 update available, 2 network, 3 database,\n"
      "4 invalid argument/settings, 5 verification, 6 cancelled, 7 busy.\n";

// Creates the parent folders, then replaces the file's content. The result of mkpath() needs no
// check, because open() fails when the folder is missing. Empty text succeeds with 0 bytes written
// and leaves an empty file, which is how the PORTABLE marker is made.
bool writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

// The built program as a user meets it: arguments in, exit code and the two streams out.
class CommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void helpAndVersion_data();
    void helpAndVersion();
    void rejectedCommandLines_data();
    void rejectedCommandLines();
    void missingSettingsFile();
    void unreadablePortableSettings();
    void storedSettingsReachTheRun();
    void skippedSettingsAreNotRead();
    void interruptCancelsTheRun();
    void manualPageHoldsNoControlCharacters();
};

void CommandLineTest::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("standardOutput");

    const QByteArray version = "kiv-update v4.0.0\n";
    QTest::newRow("-h") << argumentList({ "-h" }) << ExpectedHelp;
    QTest::newRow("--help") << argumentList({ "--help" }) << ExpectedHelp;
    QTest::newRow("-?") << argumentList({ "-?" }) << ExpectedHelp;
    QTest::newRow("help over version") << argumentList({ "-v", "-h" }) << ExpectedHelp;
    QTest::newRow("help with check and force")
        << argumentList({ "-c", "-f", "--help" }) << ExpectedHelp;
    // The same pair of options is an error without -h. Asking for help ends the run before the
    // combination is judged, and x.ini need not exist.
    QTest::newRow("help with settings conflict")
        << argumentList({ "-s", "x.ini", "--nosettings", "-h" }) << ExpectedHelp;
    QTest::newRow("-v") << argumentList({ "-v" }) << version;
    QTest::newRow("--version") << argumentList({ "--version" }) << version;
    // Version output must not depend on the settings: in missingSettingsFile() the same absent
    // file ends a check with exit code 4.
    QTest::newRow("version with missing settings file")
        << argumentList({ "-s", "missing.ini", "--version" }) << version;
}

void CommandLineTest::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    ProcessRunner runner;
    QVERIFY(runner.isValid());
    const ProcessOutcome outcome = runner.run(arguments);
    QVERIFY(outcome.exitedWith(0));
    QTEST(outcome.standardOutput, "standardOutput");
    QCOMPARE(outcome.standardError, QByteArray());
}

// Each of these must end with exit code 4, its message on standard error and nothing on standard
// output, even where -j asks for a JSON report.
void CommandLineTest::rejectedCommandLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("standardError");

    const QByteArray exclusive = "kiv-update: --check and --update are mutually exclusive\n";
    const QByteArray timeout
        = "kiv-update: --timeout requires milliseconds as an unsigned integer\n";
    QTest::newRow("unknown") << argumentList({ "--bogus" })
                             << QByteArray("kiv-update: unknown option: --bogus\n");
    QTest::newRow("JSON with a bad option writes no JSON")
        << argumentList({ "-j", "-c", "--bogus" })
        << QByteArray("kiv-update: unknown option: --bogus\n");
    QTest::newRow("joined value") << argumentList({ "--database=db" })
                                  << QByteArray("kiv-update: unknown option: --database=db\n");
    QTest::newRow("help after unknown")
        << argumentList({ "-x", "-h" }) << QByteArray("kiv-update: unknown option: -x\n");
    // Help does not cut the reading short: an error after it still counts.
    QTest::newRow("unknown after help")
        << argumentList({ "-h", "-x" }) << QByteArray("kiv-update: unknown option: -x\n");
    QTest::newRow("-D last") << argumentList({ "-D" })
                             << QByteArray("kiv-update: -D needs a value\n");
    QTest::newRow("--url last") << argumentList({ "-c", "--url" })
                                << QByteArray("kiv-update: --url needs a value\n");
    QTest::newRow("--settings last")
        << argumentList({ "--settings" }) << QByteArray("kiv-update: --settings needs a value\n");
    QTest::newRow("--timeout last")
        << argumentList({ "--timeout" }) << QByteArray("kiv-update: --timeout needs a value\n");
    QTest::newRow("timeout -5") << argumentList({ "--timeout", "-5" }) << timeout;
    QTest::newRow("timeout abc") << argumentList({ "--timeout", "abc" }) << timeout;
    // This is 2 to the power of 32, one more than a 32-bit unsigned integer holds; it must be
    // refused instead of wrapping round to 0.
    QTest::newRow("timeout 4294967296") << argumentList({ "--timeout", "4294967296" }) << timeout;
    QTest::newRow("-E") << argumentList({ "-E", "/no/such/db" })
                        << QByteArray("kiv-update: -E was removed: only the main database (-D) "
                                      "is updated\n");
    QTest::newRow("--extradatabase")
        << argumentList({ "--extradatabase" })
        << QByteArray("kiv-update: --extradatabase was removed: only the main database (-D) is "
                      "updated\n");
    QTest::newRow("-c -u") << argumentList({ "-c", "-u" }) << exclusive;
    QTest::newRow("--update --check") << argumentList({ "--update", "--check" }) << exclusive;
    // The exclusive pair is complete at -u, so neither the unknown option nor the -D without a
    // value is reported.
    QTest::newRow("first error wins") << argumentList({ "-c", "-u", "--bogus", "-D" }) << exclusive;
    QTest::newRow("force with check")
        << argumentList({ "--force", "-c", "-j" })
        << QByteArray("kiv-update: --force applies to an update, not to --check\n");
    QTest::newRow("settings and nosettings")
        << argumentList({ "-s", "kiv.ini", "--nosettings" })
        << QByteArray("kiv-update: --settings and --nosettings are mutually exclusive\n");
    const QByteArray noArchive = "kiv-update: --archive requires a file name\n";
    QTest::newRow("empty archive") << argumentList({ "--archive", "" }) << noArchive;
    // Neither the default source is asked nor the exclusion with --url checked.
    QTest::newRow("empty archive in a check") << argumentList(
        { "--nosettings", "-D", "/srv/kivscan/db", "--archive", "", "--check", "--verbose" })
                                              << noArchive;
    QTest::newRow("empty archive with --url")
        << argumentList({ "--archive", "", "-U", "http://127.0.0.1:1/db.zip" }) << noArchive;
    QTest::newRow("empty public key")
        << argumentList({ "-c", "--public-key", "" })
        << QByteArray("kiv-update: --public-key requires a key line or a key file\n");
    // The clash of --force with --check is judged only after all arguments are read, so the
    // missing value found while reading comes first. The pair --check and --update differs: it is
    // refused as soon as the second of the two is read.
    QTest::newRow("parse error before combination")
        << argumentList({ "-c", "-f", "--timeout" })
        << QByteArray("kiv-update: --timeout needs a value\n");
}

void CommandLineTest::rejectedCommandLines()
{
    QFETCH(QStringList, arguments);
    ProcessRunner runner;
    QVERIFY(runner.isValid());
    const ProcessOutcome outcome = runner.run(arguments);
    QVERIFY(outcome.exitedWith(4));
    QCOMPARE(outcome.standardOutput, QByteArray());
    QTEST(outcome.standardError, "standardError");
}

void CommandLineTest::missingSettingsFile()
{
    ProcessRunner runner;
    QVERIFY(runner.isValid());
    // An entry of this name exists but is a folder, and must be reported in the same words as a
    // name that does not exist.
    QVERIFY(QDir().mkpath(runner.rootPath() + QStringLiteral("/folder.ini")));
    for (const char *given : { "missing.ini", "folder.ini" }) {
        const ProcessOutcome outcome = runner.run(argumentList({ "-c", "-j", "-s", given }));
        QVERIFY(outcome.exitedWith(4));
        QCOMPARE(outcome.standardOutput, QByteArray());
        QCOMPARE(outcome.standardError,
                 QByteArray("kiv-update: Settings file not found: ") + given + '\n');
    }
}

// With a PORTABLE marker beside it, the program looks for kiv.ini in its own folder. Making
// kiv.ini a folder gives an entry that exists but cannot be read as a file, whatever rights the
// user has. Unlike a folder given with -s, it is reported as unreadable and not as missing.
void CommandLineTest::unreadablePortableSettings()
{
    ProcessRunner runner;
    QVERIFY(runner.isValid());
    const QString app = runner.rootPath() + QStringLiteral("/app");
    QVERIFY(!runner.useProgramCopyIn(app).isEmpty());
    QVERIFY(writeText(app + QStringLiteral("/PORTABLE"), ""));
    QVERIFY(QDir().mkpath(app + QStringLiteral("/kiv.ini")));
    const ProcessOutcome outcome = runner.run(argumentList({ "-c" }));
    QVERIFY(outcome.exitedWith(4));
    QCOMPARE(outcome.standardOutput, QByteArray());
    QCOMPARE(outcome.standardError,
             "kiv-update: Cannot read the settings in "
                 + QDir::toNativeSeparators(app + QStringLiteral("/kiv.ini")).toUtf8() + "\n");
}

// The stored address is used, and the store is named in the report; the database folder given
// on the command line beats the stored one.
void CommandLineTest::storedSettingsReachTheRun()
{
    HttpTestServer server;
    QVERIFY(server.isListening());
    ProcessRunner runner;
    QVERIFY(runner.isValid());
    const QString url = server.url(QStringLiteral("/db.zip"));
    // In a Qt INI file the backslashes separate nested groups, so under the Scan section this is
    // the key Scan/Kiv/Database/Main/Path that the help page lists. The C++ literal doubles each
    // of them.
    QVERIFY(runner.writeNativeSettings("[Scan]\nKiv\\Database\\Main\\Path=/stored/db\n"
                                       "Kiv\\Database\\Main\\UpdateUrl="
                                       + url.toUtf8() + "\n"));
    const QString database = runner.rootPath() + QStringLiteral("/db");
    const ProcessOutcome outcome
        = runner.run({ QStringLiteral("-c"), QStringLiteral("-D"), database });
    // The test gives the server no content for /db.zip, so the run may well fail later. All that
    // is asked is that it ended by itself and did not reject its settings or arguments, which
    // would be code 4.
    QVERIFY(outcome.finished && !outcome.crashed);
    QVERIFY(outcome.exitCode != 4);
    // Everything ahead of the source line is compared as a whole, which shows both that -D won
    // over /stored/db and that the store is named right after the database.
    QCOMPARE(outcome.standardOutput.left(outcome.standardOutput.indexOf("Source:")),
             "Database:   " + QDir::toNativeSeparators(database).toUtf8()
                 + "\nSettings:   " + runner.nativeSettingsName().toUtf8() + "\n");
    QVERIFY(outcome.standardOutput.contains("\nSource:     " + url.toUtf8() + "\n"));
    QVERIFY(!server.requests().isEmpty());
}

void CommandLineTest::skippedSettingsAreNotRead()
{
    HttpTestServer server;
    QVERIFY(server.isListening());
    ProcessRunner runner;
    QVERIFY(runner.isValid());
    QVERIFY(runner.writeNativeSettings(
        "[Scan]\nKiv\\Database\\Main\\UpdateUrl=http://127.0.0.1:1/stored.zip\n"));
    const QString url = server.url(QStringLiteral("/db.zip"));
    const QString database = runner.rootPath() + QStringLiteral("/db");
    // An empty settings path counts as not given, so it does not clash with --nosettings.
    const ProcessOutcome outcome = runner.run(
        { QStringLiteral("-c"), QStringLiteral("-s"), QString(), QStringLiteral("--nosettings"),
          QStringLiteral("-U"), url, QStringLiteral("-D"), database });
    QVERIFY(outcome.finished && !outcome.crashed);
    QVERIFY(outcome.exitCode != 4);
    // Since -U names the source itself, the absent settings line is what shows that the store was
    // left alone.
    QVERIFY(!outcome.standardOutput.contains("Settings:"));
    QVERIFY(outcome.standardOutput.contains("\nSource:     " + url.toUtf8() + "\n"));
}

// Ctrl+C during a transfer does not end the process: the run notices it and ends as cancelled.
void CommandLineTest::interruptCancelsTheRun()
{
#ifdef Q_OS_WIN
    QSKIP("Ctrl+C reaches only the processes that share the sender's console");
#endif
    HttpTestServer server;
    QVERIFY(server.isListening());
    // The route must be held before the program starts: with the answer kept back, the run is
    // still waiting when the signal comes and cannot finish first.
    server.holdRoute(QStringLiteral("/db.zip.md5"));
    ProcessRunner runner;
    QVERIFY(runner.isValid());
    const QString database = runner.rootPath() + QStringLiteral("/db");
    QVERIFY(
        runner.start({ QStringLiteral("-c"), QStringLiteral("--nosettings"), QStringLiteral("-U"),
                       server.url(QStringLiteral("/db.zip")), QStringLiteral("-D"), database }));
    // The arrival of the request proves that the program is past its start and inside a transfer;
    // a signal sent earlier could hit it before it handles interrupts. The wait is limited to
    // 30000 milliseconds.
    QVERIFY(server.waitForRequest(QStringLiteral("/db.zip.md5"), 30000));
    QVERIFY(runner.interrupt());
    const ProcessOutcome outcome = runner.finish();
    // Released only after the program has ended, so that end cannot be owed to a late answer.
    server.releaseRoute(QStringLiteral("/db.zip.md5"));
    QVERIFY(outcome.exitedWith(6));
    QCOMPARE(outcome.standardError, QByteArray("kiv-update: Cancelled\n"));
}

// The formatter prints a control character in the page's source as it is: a form feed typed
// where "\f" was meant garbles the word around it.
void CommandLineTest::manualPageHoldsNoControlCharacters()
{
    // The path is fixed at build time through KIV_SOURCE_DIR, so the test needs the source tree in
    // place. The macro has to be a plain string literal, since it is joined with the rest inside
    // QStringLiteral.
    QFile page(QStringLiteral(KIV_SOURCE_DIR "/docs/kiv-update.1"));
    QVERIFY(page.open(QIODevice::ReadOnly));
    // Splitting removes the line feeds, the only control characters allowed. Tabs and carriage
    // returns count as errors too, so the page must keep plain line feeds as its line ends.
    const QList<QByteArray> lines = page.readAll().split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // The cast matters where char is signed: the byte 0xC3 of a UTF-8 letter would be negative
        // there and fall below 0x20.
        for (const char c : lines.at(i))
            QVERIFY2(uchar(c) >= 0x20 && c != 0x7f,
                     qPrintable(QStringLiteral("a control character on line %1").arg(i + 1)));
    }
}

KIV_TEST_CLASS(CommandLineTest)

#include "CommandLineTest.moc"
