/*
 * Turns the argument list into a CommandLine in two steps: parseCommandLine reads it from left to
 * right, and checkOptionCombination later judges the options together. Both report through the
 * shared error field, which also ends the reading loop, so the first problem is the one kept.
 * Values read before a problem stay in place, which lets the caller still write to a log named
 * ahead of a bad option. The combination check has to run before the settings are loaded, because
 * it takes a filled field as one that was typed.
 */
#include "CommandLine.h"

#include "core/Duration.h"

namespace {

// toUInt accepts a leading '+' and surrounding blanks; only plain digits are a number here.
quint32 parseUnsigned(const QString &value, bool *ok)
{
    *ok = !value.isEmpty();
    for (const QChar c : value)
        *ok = *ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    // toUInt sets ok again, so a number too large for 32 bits fails as well: 4294967295 is
    // accepted, while 4294967296 passes the digit test but clears ok and yields 0.
    return *ok ? value.toUInt(ok, 10) : 0;
}

// Walks the argument list; a value option takes the next argument whatever it looks like.
class ArgumentReader
{
public:
    ArgumentReader(const QStringList &arguments, CommandLine &commandLine)
        : arguments(arguments)
        , commandLine(commandLine)
    { }

    void readAll()
    {
        // takeOptionValue moves index past a value, so the value is not read as an option of its
        // own: for "-D db -c" readOne is called for positions 0 and 2 only.
        for (index = 0; index < arguments.size() && commandLine.error.isEmpty(); ++index)
            readOne(arguments.at(index));
    }

private:
    QString takeOptionValue(const QString &option)
    {
        ++index;
        if (index < arguments.size())
            return arguments.at(index);
        commandLine.error = option + QStringLiteral(" needs a value");
        return QString();
    }

    // An empty value would read as "not given" further on, and the run would quietly go on
    // without the file the user meant to name.
    QString takeNamedValue(const QString &option, const QString &failure)
    {
        const QString value = takeOptionValue(option);
        // A missing value already has its "needs a value" error, which must stay; only a value
        // that is present but empty gets the option's own message.
        if (commandLine.error.isEmpty() && value.isEmpty())
            commandLine.error = failure;
        return value;
    }

    void setMode(bool check)
    {
        // Repeating the same mode is fine. checkMode alone could not show a conflict, since it is
        // false both for a typed --update and for no mode at all; modeSeen tells the two apart.
        if (commandLine.modeSeen && commandLine.checkMode != check) {
            commandLine.error = QStringLiteral("--check and --update are mutually exclusive");
            return;
        }
        commandLine.modeSeen = true;
        commandLine.checkMode = check;
    }

    // Takes the option's value as an unsigned integer; anything else sets the error to failure.
    bool takeUnsigned(const QString &option, const QString &failure, quint32 &value)
    {
        const QString text = takeOptionValue(option);
        // The reading loop stops at the first error, so one found here can only be the missing
        // value, and its message is kept.
        if (!commandLine.error.isEmpty())
            return false;
        bool ok = false;
        value = parseUnsigned(text, &ok);
        if (!ok)
            commandLine.error = failure;
        return ok;
    }

    void setTimeout(const QString &option)
    {
        // parseUnsigned leaves 0 behind when it fails, so the number goes through a local variable
        // and a refused value never reaches the options. A typed 0 is a valid number here.
        quint32 milliseconds = 0;
        if (takeUnsigned(option,
                         QStringLiteral("--timeout requires milliseconds as an unsigned integer"),
                         milliseconds))
            commandLine.options.timeoutMs = milliseconds;
    }

    void setRetryFor(const QString &option)
    {
        quint32 seconds = 0;
        if (takeUnsigned(option,
                         QStringLiteral("--retry-for requires seconds as an unsigned integer"),
                         seconds))
            commandLine.options.retryForSeconds = seconds;
    }

    void setTestTimeout(const QString &option)
    {
        quint32 seconds = 0;
        if (takeUnsigned(option,
                         QStringLiteral("--test-timeout requires seconds as an unsigned integer"),
                         seconds))
            commandLine.options.testTimeoutSeconds = seconds;
    }

    void setMinAge(const QString &option)
    {
        const QString text = takeOptionValue(option);
        if (!commandLine.error.isEmpty())
            return;
        // The test is for the presence of a duration, not for its size, so a duration of zero
        // seconds would be stored too.
        const std::optional<quint64> seconds = parseDuration(text);
        if (seconds)
            commandLine.options.minAgeSeconds = seconds;
        else
            commandLine.error
                = QStringLiteral("--min-age requires a duration such as 3600, 90m, 12h or 2d");
    }

    // Compares the whole argument, case included: -u and -U are different options, and
    // "--log=run.txt" or the bundle "-cq" matches nothing and ends as an unknown option. A null
    // shortForm marks an option with a long form only.
    static bool is(const QString &argument, const char *shortForm, const char *longForm)
    {
        return (shortForm && argument == QLatin1String(shortForm))
            || argument == QLatin1String(longForm);
    }

    void readOne(const QString &argument);

    // Both are references to objects of parseCommandLine's caller and of parseCommandLine itself,
    // so a reader must not outlive that call.
    const QStringList &arguments;
    CommandLine &commandLine;
    int index = 0;
};

// A value option given twice keeps the later value. Help and version only set a flag and reading
// goes on, so "--help --bogus" ends with the unknown option's error, which the caller reports
// instead of the help.
void ArgumentReader::readOne(const QString &argument)
{
    UpdateOptions &options = commandLine.options;
    if (is(argument, "-h", "--help") || argument == QLatin1String("-?"))
        commandLine.help = true;
    else if (is(argument, "-v", "--version"))
        commandLine.version = true;
    else if (is(argument, "-c", "--check"))
        setMode(true);
    else if (is(argument, "-u", "--update"))
        setMode(false);
    else if (is(argument, nullptr, "--rollback"))
        commandLine.rollback = true;
    else if (is(argument, "-f", "--force"))
        commandLine.force = true;
    else if (is(argument, "-j", "--json"))
        commandLine.json = true;
    else if (is(argument, "-q", "--quiet"))
        commandLine.quiet = true;
    else if (is(argument, nullptr, "--nosettings"))
        commandLine.skipSettings = true;
    else if (is(argument, "-D", "--database"))
        options.databasePath = takeOptionValue(argument);
    else if (is(argument, "-U", "--url"))
        options.sourceUrl = takeOptionValue(argument);
    else if (is(argument, "-s", "--settings"))
        commandLine.settingsPath = takeOptionValue(argument);
    else if (is(argument, nullptr, "--api-base"))
        options.apiBase = takeOptionValue(argument);
    else if (is(argument, nullptr, "--noproxy"))
        options.noProxy = true;
    else if (is(argument, nullptr, "--nouserfolder"))
        options.useUserFolder = false;
    else if (is(argument, nullptr, "--timeout"))
        setTimeout(argument);
    else if (is(argument, nullptr, "--retry-for"))
        setRetryFor(argument);
    else if (is(argument, nullptr, "--test-command"))
        options.testCommand
            = takeNamedValue(argument, QStringLiteral("--test-command requires a command"));
    else if (is(argument, nullptr, "--test-timeout"))
        setTestTimeout(argument);
    else if (is(argument, nullptr, "--on-update"))
        options.onUpdateCommand
            = takeNamedValue(argument, QStringLiteral("--on-update requires a command"));
    else if (is(argument, nullptr, "--log"))
        options.logFile = takeNamedValue(argument, QStringLiteral("--log requires a file name"));
    else if (is(argument, nullptr, "--min-age"))
        setMinAge(argument);
    else if (is(argument, nullptr, "--verbose"))
        options.verbose = true;
    else if (is(argument, nullptr, "--public-key"))
        options.publicKey = takeNamedValue(
            argument, QStringLiteral("--public-key requires a key line or a key file"));
    else if (is(argument, nullptr, "--archive"))
        options.archiveFile
            = takeNamedValue(argument, QStringLiteral("--archive requires a file name"));
    else if (is(argument, "-E", "--extradatabase"))
        commandLine.error
            = argument + QStringLiteral(" was removed: only the main database (-D) is updated");
    else
        commandLine.error = QStringLiteral("unknown option: ") + argument;
}

// A rollback is a run of its own, offline, that installs only the previous archive.
void checkRollbackCombination(CommandLine &commandLine)
{
    const QString with = QStringLiteral("--rollback and %1 are mutually exclusive");
    // modeSeen is what makes a typed --update clash with --rollback, although update is also the
    // default.
    if (commandLine.modeSeen)
        commandLine.error = with.arg(commandLine.checkMode ? QStringLiteral("--check")
                                                           : QStringLiteral("--update"));
    else if (commandLine.force)
        commandLine.error = with.arg(QStringLiteral("--force"));
    else if (!commandLine.options.archiveFile.isEmpty())
        commandLine.error = with.arg(QStringLiteral("--archive"));
}

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine commandLine;
    ArgumentReader(arguments, commandLine).readAll();
    return commandLine;
}

void checkOptionCombination(CommandLine &commandLine)
{
    if (!commandLine.error.isEmpty())
        return;
    // The order decides which message is shown: "--rollback --check --force" is refused for
    // --force with --check before the rollback is looked at. As the settings are not loaded yet, a
    // source URL stored there does not clash with --archive.
    if (commandLine.force && commandLine.checkMode)
        commandLine.error = QStringLiteral("--force applies to an update, not to --check");
    else if (!commandLine.settingsPath.isEmpty() && commandLine.skipSettings)
        commandLine.error = QStringLiteral("--settings and --nosettings are mutually exclusive");
    else if (!commandLine.options.archiveFile.isEmpty() && !commandLine.options.sourceUrl.isEmpty())
        commandLine.error = QStringLiteral("--archive and --url are mutually exclusive");
    else if (commandLine.rollback)
        checkRollbackCombination(commandLine);
}
