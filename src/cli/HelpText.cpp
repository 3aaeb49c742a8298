/*
 * Builds the fixed texts that answer --help and --version. Each text is made complete, with its
 * final line feed, before it is written, and the version and the default source come from shared
 * constants, so that neither is repeated here by hand. The option list is plain text with no link
 * to the parser in CommandLine.cpp, so a new or changed option has to be edited in both places.
 */
#include "HelpText.h"

#include "Output.h"
#include "core/ProgramInfo.h"

// The pieces are joined with + rather than filled in through arg, so a percent sign in the text or
// the source address would need no care. Figures such as the 300 seconds of --test-timeout and the
// list of exit codes are typed into the text and do not follow the code when it changes.
QString helpText()
{
    // The options that only scripts and tests need (--api-base, --noproxy, --nouserfolder,
    // --timeout) stay out of the help on purpose.
    return QStringLiteral("kiv-update v") + ProgramVersion
        + QStringLiteral(
               "\n"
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
               "Default source: ")
        + DefaultSourceUrl
        + QStringLiteral(
               "\n"
               "Settings: Scan/Kiv/Database/Main/Path, Scan/Kiv/Database/Main/UpdateUrl,\n"
               "          Scan/Kiv/Update/RetryFor, Scan/Kiv/Update/PublicKey,\n"
               "          Scan/Kiv/Update/MinAge, Scan/Kiv/Update/TestCommand,\n"
               "          Scan/Kiv/Update/TestTimeout, Scan/Kiv/Update/OnUpdate,\n"
               "          Scan/Kiv/Update/LogFile\n"
               "API token: GITHUB_TOKEN, else GH_TOKEN (sent only to the REST API over https)\n"
               "Exit codes: 0 current/installed, 1 update available, 2 network, 3 database,\n"
               "4 invalid argument/settings, 5 verification, 6 cancelled, 7 busy.\n");
}

// Returns the text instead of printing it; the caller writes it to standard output itself. The
// line feed is part of the text, so nothing may be added after it.
QString versionLine()
{
    return QStringLiteral("kiv-update v%1\n").arg(ProgramVersion);
}

// Goes to standard output, not standard error, because help that was asked for is a result: the
// caller then ends with the exit code for success.
void printHelp()
{
    writeUtf8(stdout, helpText());
}
