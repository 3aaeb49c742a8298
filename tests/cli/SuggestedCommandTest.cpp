#include "cli/SuggestedCommand.h"

#include "ProcessRunner.h"
#include "TestRegistry.h"
#include "cli/Messages.h"
#include "update/UpdateNote.h"

#include <QtTest>

class SuggestedCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void repeatsWhatChoseTheDatabaseAndTheSource_data();
    void repeatsWhatChoseTheDatabaseAndTheSource();
    void heldBackArchiveNamesTheForcedCommand();
};

void SuggestedCommandTest::repeatsWhatChoseTheDatabaseAndTheSource_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("command"); // with --force in front of the options
    QTest::addColumn<QString>("update"); // what an available update suggests

    QTest::newRow("nothing chosen")
        << QStringList() << QStringLiteral("kiv-update --force") << QStringLiteral("kiv-update");
    QTest::newRow("long-standing options only")
        << argumentList({ "-c", "-D", "/srv/db", "-U", "https://h/r", "--api-base",
                          "https://api.h/", "--nouserfolder", "--noproxy", "--timeout", "9", "-j",
                          "-q" })
        << QStringLiteral("kiv-update --force -D /srv/db --nouserfolder -U https://h/r --api-base "
                          "https://api.h/")
        << QStringLiteral("kiv-update");
    QTest::newRow("fixed order, long forms shortened")
        << argumentList({ "--api-base", "https://api.h/", "--url", "https://h/r", "--nouserfolder",
                          "--database", "/srv/db", "--settings", "/etc/kiv.ini", "--verbose" })
        << QStringLiteral(
               "kiv-update --force -s /etc/kiv.ini -D /srv/db --nouserfolder -U https://h/r "
               "--api-base https://api.h/")
        << QStringLiteral(
               "kiv-update -s /etc/kiv.ini -D /srv/db --nouserfolder -U https://h/r --api-base "
               "https://api.h/");
#ifdef Q_OS_WIN
    QTest::newRow("quoted for the command prompt")
        << argumentList({ "-D", "C:\\my db", "--archive", "it's.zip", "-c" })
        << QStringLiteral("kiv-update --force -D \"C:\\my db\" --archive \"it's.zip\"")
        << QStringLiteral("kiv-update -D \"C:\\my db\" --archive \"it's.zip\"");
#else
    QTest::newRow("quoted for the shell")
        << argumentList({ "-D", "my db", "--archive", "it's.zip", "-c" })
        << QStringLiteral("kiv-update --force -D 'my db' --archive 'it'\\''s.zip'")
        << QStringLiteral("kiv-update -D 'my db' --archive 'it'\\''s.zip'");
#endif
    QTest::newRow("empty values count as not given")
        << argumentList({ "-D", "", "-U", "", "-s", "", "--nosettings", "--min-age", "1h" })
        << QStringLiteral("kiv-update --force --nosettings")
        << QStringLiteral("kiv-update --nosettings");
    QTest::newRow("user name and password left out")
        << argumentList({ "-U", "https://u:p@h/r", "--api-base", "https://t@api.h/", "--rollback" })
        << QStringLiteral("kiv-update --force -U https://h/r --api-base https://api.h/")
        << QStringLiteral("kiv-update -U https://h/r --api-base https://api.h/");
    QTest::newRow("public key; what the run does around the swap left out")
        << argumentList({ "--public-key", "RWQkey", "--test-command", "scan --selftest",
                          "--test-timeout", "5", "--on-update", "reload", "--retry-for", "60",
                          "-f" })
        << QStringLiteral("kiv-update --force --public-key RWQkey")
        << QStringLiteral("kiv-update --public-key RWQkey");
    for (const char *option : { "--test-command", "--on-update" })
        QTest::addRow("%s alone", option)
            << QStringList { QString::fromLatin1(option), QStringLiteral("true") }
            << QStringLiteral("kiv-update --force") << QStringLiteral("kiv-update");
}

void SuggestedCommandTest::repeatsWhatChoseTheDatabaseAndTheSource()
{
    QFETCH(QStringList, arguments);
    const CommandLine typed = parseCommandLine(arguments);
    QVERIFY2(typed.error.isEmpty(), qPrintable(typed.error));
    const SuggestedCommand suggested = SuggestedCommand::of(typed);
    QTEST(suggested.command({ QStringLiteral("--force") }), "command");
    QTEST(suggested.updateCommand(), "update");
}

// The update layer only says that the archive is held back; the sentence names the command.
void SuggestedCommandTest::heldBackArchiveNamesTheForcedCommand()
{
    UpdateResult result;
    result.ending.outcome = updateOutcome(UpdateNote::HeldBack);
    QCOMPARE(runMessage(result),
             QStringLiteral("The published archive is held back: it was rolled back, and only "
                            "kiv-update --force installs it again"));
    const SuggestedCommand suggested = SuggestedCommand::of(
        parseCommandLine(argumentList({ "-c", "--nosettings", "-D", "/srv/db" })));
    QCOMPARE(runMessage(result, suggested),
             QStringLiteral("The published archive is held back: it was rolled back, and only "
                            "kiv-update --force --nosettings -D /srv/db installs it again"));
}

KIV_TEST_CLASS(SuggestedCommandTest)

#include "SuggestedCommandTest.moc"
