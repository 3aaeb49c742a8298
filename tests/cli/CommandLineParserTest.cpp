/*
 * Pins down what parseCommandLine() makes of an argument list: defaults, values, flags and the
 * exact error text. Rows that must parse are checked for an empty error first and then field by
 * field; rows that must fail are compared by their error alone. checkOptionCombination() is a
 * separate step on the parsed result, so a pair of options that it refuses still parses without
 * error in the tests that leave it out.
 */
#include "ProcessRunner.h"
#include "TestRegistry.h"
#include "cli/CommandLine.h"

#include <QtTest>

// The parser as a value: every row states the arguments and what they must come to.
class CommandLineParserTest : public QObject
{
    Q_OBJECT

private slots:
    void noArgumentsMeanAnUpdateWithSettings();
    // Qt Test finds the rows of a slot through the slot of the same name with _data appended, so
    // the two have to be renamed together. Columns are looked up by their string name at run time,
    // and a misspelt one shows up only when the test runs.
    void valueOptions_data();
    void valueOptions();
    void flags_data();
    void flags();
    void errors_data();
    void errors();
    void combinationErrors_data();
    void combinationErrors();
    void networkOptions_data();
    void networkOptions();
};

void CommandLineParserTest::noArgumentsMeanAnUpdateWithSettings()
{
    const CommandLine commandLine = parseCommandLine({});
    QVERIFY(commandLine.error.isEmpty());
    QVERIFY(!commandLine.checkMode);
    QVERIFY(!commandLine.help && !commandLine.version && !commandLine.force);
    QVERIFY(!commandLine.json && !commandLine.quiet && !commandLine.skipSettings);
    // The per-user folder is on by default; --nouserfolder switches it off, which is why flags()
    // negates this field.
    QVERIFY(commandLine.options.useUserFolder);
    QVERIFY(!commandLine.options.noProxy);
    // An explicit --timeout 0 gives the same value, so this field does not tell an absent option
    // from a zero.
    QCOMPARE(commandLine.options.timeoutMs, 0u);
    QVERIFY(commandLine.options.databasePath.isEmpty());
    QVERIFY(commandLine.options.sourceUrl.isEmpty());
}

void CommandLineParserTest::valueOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("databasePath");
    QTest::addColumn<QString>("sourceUrl");
    QTest::addColumn<QString>("apiBase");
    QTest::addColumn<QString>("settingsPath");
    QTest::addColumn<bool>("json");

    // A null QString compares equal to an empty one, so this stands both for an option that was
    // not given and for one given an empty value.
    const QString none;
    QTest::newRow("short forms") << argumentList(
        { "-D", "/data/db", "-U", "https://h/x.zip", "-s", "k.ini" })
                                 << "/data/db"
                                 << "https://h/x.zip" << none << "k.ini" << false;
    QTest::newRow("long forms") << argumentList(
        { "--database", "d", "--url", "u", "--settings", "s", "--api-base", "a" })
                                << "d"
                                << "u"
                                << "a"
                                << "s" << false;
    // The argument behind -D is taken as its value without being examined: "-j" becomes the path
    // and json stays false.
    QTest::newRow("value that looks like an option")
        << argumentList({ "-D", "-j" }) << "-j" << none << none << none << false;
    // The empty string is consumed as the value of -U, so -j is still read as a flag of its own
    // and json becomes true.
    QTest::newRow("empty value") << argumentList({ "-U", "", "-j" }) << none << none << none << none
                                 << true;
    // The short and the long form fill the same field, and the later one replaces the earlier.
    QTest::newRow("last value wins") << argumentList({ "-D", "first", "--database", "second" })
                                     << "second" << none << none << none << false;
}

void CommandLineParserTest::valueOptions()
{
    QFETCH(QStringList, arguments);
    const CommandLine commandLine = parseCommandLine(arguments);
    // Comes before the field checks so that a failed parse shows its own message instead of a
    // puzzling field mismatch.
    QCOMPARE(commandLine.error, QString());
    QTEST(commandLine.options.databasePath, "databasePath");
    QTEST(commandLine.options.sourceUrl, "sourceUrl");
    QTEST(commandLine.options.apiBase, "apiBase");
    QTEST(commandLine.settingsPath, "settingsPath");
    QTEST(commandLine.json, "json");
}

void CommandLineParserTest::flags_data()
{
    // Each row: arguments, then the expected flags as a string of letters in this order:
    // h help, v version, c check, f force, j json, q quiet, n nosettings, p noproxy,
    // u nouserfolder.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<quint32>("timeoutMs");

    // All spellings stand in one row, which also shows that repeating a flag is no error.
    QTest::newRow("help forms") << argumentList({ "-h", "--help", "-?" }) << "h" << 0u;
    QTest::newRow("version forms") << argumentList({ "-v", "--version" }) << "v" << 0u;
    QTest::newRow("check twice") << argumentList({ "-c", "--check" }) << "c" << 0u;
    // Update is the mode without --check, so it has no letter and the expected string is empty.
    QTest::newRow("update twice") << argumentList({ "-u", "--update" }) << "" << 0u;
    QTest::newRow("flags") << argumentList(
        { "-f", "--json", "-q", "--nosettings", "--noproxy", "--nouserfolder" })
                           << "fjqnpu" << 0u;
    QTest::newRow("long flags") << argumentList({ "--force", "-j", "--quiet" }) << "fjq" << 0u;
    QTest::newRow("timeout zero") << argumentList({ "--timeout", "0" }) << "" << 0u;
    // 4294967295 is 2^32 - 1, the top of quint32. errors_data() has the next number up, which must
    // be refused.
    QTest::newRow("timeout largest")
        << argumentList({ "--timeout", "4294967295" }) << "" << 4294967295u;
    // The parser lets this pair through; combinationErrors_data() shows the later step refusing
    // it.
    QTest::newRow("force with check is parsed") << argumentList({ "-c", "-f" }) << "cf" << 0u;
}

void CommandLineParserTest::flags()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    const CommandLine line = parseCommandLine(arguments);
    QCOMPARE(line.error, QString());
    QString actual;
    // The order of this table decides the order of the letters, whatever the order of the
    // arguments. A new flag needs its place here and in the expected strings.
    const std::pair<char, bool> flags[] = {
        { 'h', line.help },
        { 'v', line.version },
        { 'c', line.checkMode },
        { 'f', line.force },
        { 'j', line.json },
        { 'q', line.quiet },
        { 'n', line.skipSettings },
        { 'p', line.options.noProxy },
        { 'u', !line.options.useUserFolder },
    };
    for (const auto &flag : flags) {
        if (flag.second)
            actual += QLatin1Char(flag.first);
    }
    QCOMPARE(actual, expected);
    QTEST(line.options.timeoutMs, "timeoutMs");
}

void CommandLineParserTest::errors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    const QString exclusive = QStringLiteral("--check and --update are mutually exclusive");
    const QString timeout
        = QStringLiteral("--timeout requires milliseconds as an unsigned integer");
    // The message repeats the option as it was typed, so the short and the long form are tested
    // separately.
    QTest::newRow("-D last") << argumentList({ "-D" }) << "-D needs a value";
    QTest::newRow("--database last")
        << argumentList({ "-j", "--database" }) << "--database needs a value";
    QTest::newRow("--timeout last") << argumentList({ "--timeout" }) << "--timeout needs a value";
    QTest::newRow("--api-base last")
        << argumentList({ "--api-base" }) << "--api-base needs a value";
    // Tested in both orders, since either option may come first and the sentence must be the same.
    QTest::newRow("-c -u") << argumentList({ "-c", "-u" }) << exclusive;
    QTest::newRow("--update --check") << argumentList({ "--update", "--check" }) << exclusive;
    // "-5" is accepted as the value of the option and then fails as a number, so the error is
    // about milliseconds and not about an unknown option.
    QTest::newRow("timeout negative") << argumentList({ "--timeout", "-5" }) << timeout;
    QTest::newRow("timeout word") << argumentList({ "--timeout", "abc" }) << timeout;
    QTest::newRow("timeout too large") << argumentList({ "--timeout", "4294967296" }) << timeout;
    // An empty value counts as given, so the complaint is about the number, unlike "--timeout
    // last", where nothing follows.
    QTest::newRow("timeout empty") << argumentList({ "--timeout", "" }) << timeout;
    const QString retryFor = QStringLiteral("--retry-for requires seconds as an unsigned integer");
    QTest::newRow("--retry-for last")
        << argumentList({ "--retry-for" }) << "--retry-for needs a value";
    QTest::newRow("retry-for negative") << argumentList({ "--retry-for", "-1" }) << retryFor;
    QTest::newRow("retry-for with a unit") << argumentList({ "--retry-for", "10s" }) << retryFor;
    QTest::newRow("retry-for too large")
        << argumentList({ "--retry-for", "4294967296" }) << retryFor;
    QTest::newRow("-E with a path")
        << argumentList({ "-E", "-D" }) << "-E was removed: only the main database (-D) is updated";
    QTest::newRow("--extradatabase")
        << argumentList({ "--extradatabase" })
        << "--extradatabase was removed: only the main database (-D) is updated";
    // Option and value must be two arguments. A joined form is not split at the equals sign, and
    // the whole argument is reported as unknown.
    QTest::newRow("joined value") << argumentList({ "--database=x" })
                                  << "unknown option: --database=x";
    QTest::newRow("bundled flags") << argumentList({ "-cj" }) << "unknown option: -cj";
    QTest::newRow("letter case") << argumentList({ "--Help" }) << "unknown option: --Help";
    QTest::newRow("positional") << argumentList({ "db" }) << "unknown option: db";
    QTest::newRow("empty argument") << argumentList({ "" }) << "unknown option: ";
    // Parsing reports -x although a mode conflict and a -D without a value follow; later errors do
    // not replace the first.
    QTest::newRow("first error wins")
        << argumentList({ "-x", "-c", "-u", "-D" }) << "unknown option: -x";
    QTest::newRow("help after unknown") << argumentList({ "-x", "-h" }) << "unknown option: -x";
    // Help does not end the parsing, so a wrong option behind it is still reported.
    QTest::newRow("unknown after help") << argumentList({ "-h", "-y" }) << "unknown option: -y";
    // The conflict is raised at -c, before -x is reached. A mode check moved to the end of the
    // parsing would change this result.
    QTest::newRow("mode error before unknown") << argumentList({ "-u", "-c", "-x" }) << exclusive;
}

void CommandLineParserTest::errors()
{
    QFETCH(QStringList, arguments);
    const CommandLine commandLine = parseCommandLine(arguments);
    QTEST(commandLine.error, "error");
}

void CommandLineParserTest::combinationErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    QTest::newRow("force with check")
        << argumentList({ "-f", "--check" }) << "--force applies to an update, not to --check";
    QTest::newRow("settings and nosettings")
        << argumentList({ "-s", "k.ini", "--nosettings" })
        << "--settings and --nosettings are mutually exclusive";
    // Both rules are broken here, so this row settles their order: --force with --check is
    // reported first.
    QTest::newRow("force wins over settings")
        << argumentList({ "-c", "-f", "-s", "k.ini", "--nosettings" })
        << "--force applies to an update, not to --check";
    // An empty path counts as no settings file, so it does not clash with --nosettings.
    QTest::newRow("empty settings path with nosettings")
        << argumentList({ "-s", "", "--nosettings" }) << "";
    QTest::newRow("force with update") << argumentList({ "-u", "-f" }) << "";
    // The pair -c -f would be refused as well, but an error from the parser must not be
    // overwritten.
    QTest::newRow("parse error kept") << argumentList({ "-c", "-f", "-z" }) << "unknown option: -z";
}

void CommandLineParserTest::combinationErrors()
{
    QFETCH(QStringList, arguments);
    CommandLine commandLine = parseCommandLine(arguments);
    // Works on the parsed value in place and writes to its error, so commandLine cannot be const
    // here.
    checkOptionCombination(commandLine);
    QTEST(commandLine.error, "error");
}

void CommandLineParserTest::networkOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<qint64>("retryFor"); // -1: not given

    QTest::newRow("neither") << QStringList() << false << qint64(-1);
    QTest::newRow("verbose") << argumentList({ "--verbose" }) << true << qint64(-1);
    // Zero has to stay distinct from "not given", so the expected value is 0 and not -1.
    QTest::newRow("retry-for zero is given")
        << argumentList({ "--retry-for", "0" }) << false << qint64(0);
    QTest::newRow("last retry-for wins")
        << argumentList({ "--retry-for", "5", "--verbose", "--retry-for", "600" }) << true
        << qint64(600);
    QTest::newRow("largest") << argumentList({ "--retry-for", "4294967295" }) << false
                             << qint64(4294967295);
}

void CommandLineParserTest::networkOptions()
{
    QFETCH(QStringList, arguments);
    const CommandLine line = parseCommandLine(arguments);
    QCOMPARE(line.error, QString());
    QTEST(line.options.verbose, "verbose");
    // The option is held as an optional. Widening to qint64 leaves -1 free as the mark for "not
    // given", since the parser refuses negative numbers and 4294967295 still fits.
    QTEST(line.options.retryForSeconds ? qint64(*line.options.retryForSeconds) : qint64(-1),
          "retryFor");
}

KIV_TEST_CLASS(CommandLineParserTest)

#include "CommandLineParserTest.moc"
