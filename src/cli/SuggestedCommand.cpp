#include "SuggestedCommand.h"

#include "ShellQuoting.h"
#include "core/DisplayForms.h"

namespace {

// Options beyond those every version of the program has.
bool usesNewerOptions(const CommandLine &typed)
{
    const UpdateOptions &options = typed.options;
    return typed.rollback || options.verbose || options.retryForSeconds
        || !options.publicKey.isEmpty() || !options.archiveFile.isEmpty() || options.minAgeSeconds
        || !options.testCommand.isEmpty() || options.testTimeoutSeconds
        || !options.onUpdateCommand.isEmpty();
}

void addValue(QStringList &words, const char *option, const QString &value)
{
    if (value.isEmpty())
        return;
    words << QString::fromLatin1(option) << commandWord(value);
}

} // namespace

// In one fixed order, whatever order they were typed in. An empty value counts as not given, as
// it does for the run. Addresses are shown without user name and password, as everywhere else
// on the screen: a suggested command may end up in a log.
SuggestedCommand SuggestedCommand::of(const CommandLine &typed)
{
    const UpdateOptions &options = typed.options;
    SuggestedCommand suggested;
    QStringList &words = suggested.m_choosing;
    // Where the database folder and the source come from when the options below do not say.
    if (typed.skipSettings)
        words << QStringLiteral("--nosettings");
    else
        addValue(words, "-s", typed.settingsPath);
    addValue(words, "-D", options.databasePath);
    // Without it, a read-only database may be updated in the per-user folder instead.
    if (!options.useUserFolder)
        words << QStringLiteral("--nouserfolder");
    addValue(words, "-U", displayAddress(options.sourceUrl));
    addValue(words, "--api-base", displayAddress(options.apiBase));
    addValue(words, "--archive", options.archiveFile);
    // Which of the source's archives may be installed at all.
    addValue(words, "--public-key", options.publicKey);
    suggested.m_newerOptions = usesNewerOptions(typed);
    return suggested;
}

QString SuggestedCommand::command(const QStringList &action) const
{
    return (QStringList { QStringLiteral("kiv-update") } + action + m_choosing)
        .join(QLatin1Char(' '));
}

QString SuggestedCommand::updateCommand() const
{
    return m_newerOptions ? command() : QStringLiteral("kiv-update");
}
