/*
 * Runs the two shell commands that the options may set: a test of the staged database and a notice
 * after an installation. Both pass their data in environment variables, and both count only a
 * normal exit with status 0 as success. They differ in what a failure means: the test returns a
 * StepEnd that ends the run, the notice only an Outcome to report. failureText builds the one-line
 * reason for both, and OutputLog forwards the test's output when the run is verbose.
 */
#include "ConfiguredCommands.h"

#include "UpdateNote.h"
#include "core/DisplayForms.h"
#include "core/Progress.h"
#include "platform/ShellCommand.h"

#include <QDir>
#include <climits>
#include <functional>

namespace {

// A notice that reloads a service should not hold a timer's run for long; one that hangs is
// ended after this.
constexpr int NoticeTimeoutMs = 300 * 1000;
// What a failure shows of the command's output: enough to see why, short enough for one line.
constexpr int ShownLines = 3;

// How the command ended, in a few words.
QString endText(const CommandRun &run, int timeoutSeconds)
{
    switch (run.end) {
    case CommandEnd::Exited:
        return QStringLiteral("exit status %1").arg(run.status);
    case CommandEnd::Signalled:
        return QStringLiteral("ended by signal %1").arg(run.status);
    case CommandEnd::NotStarted:
        return QStringLiteral("it did not start: %1").arg(run.error);
    case CommandEnd::TimedOut:
        return QStringLiteral("still running after %1 s").arg(timeoutSeconds);
    case CommandEnd::Cancelled:
        return QStringLiteral("cancelled");
    }
    // Reached only by a value outside the enumerators; each named case returns above.
    return QString();
}

// The last non-empty lines of the output, joined on one line, for the error line.
QString lastLines(const QByteArray &tail)
{
    QStringList lines;
    for (const QByteArray &line : tail.split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.isEmpty())
            lines.append(text);
    }
    // Keeps the end of the list: with five lines mid starts at 2 and gives the last three. With
    // fewer than three the start would be negative, so qMax holds it at 0 and all are shown.
    return printableText(lines.mid(qMax(0, lines.size() - ShownLines)).join(QStringLiteral(" / ")));
}

// Gives for instance "exit status 2; last output: a / b", or just "exit status 2" when the command
// printed nothing but blank lines.
QString failureText(const CommandRun &run, int timeoutSeconds)
{
    const QString output = lastLines(run.tail);
    const QString end = endText(run, timeoutSeconds);
    return output.isEmpty() ? end : end + QStringLiteral("; last output: ") + output;
}

// Hands the output to the request log line by line, keeping a line that has not ended yet.
class OutputLog
{
public:
    // Pieces may break anywhere, even inside a UTF-8 character, so bytes are decoded only once
    // their line is whole. After "ab\ncd" the line "ab" is logged and "cd" waits; a following
    // "ef\n" then logs "cdef".
    void add(const QByteArray &piece)
    {
        m_pending += piece;
        for (int end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
            log(m_pending.left(end));
            m_pending.remove(0, end + 1);
        }
    }
    // Logs a last line that has no newline; call it once no more pieces will come.
    void finish()
    {
        if (!m_pending.isEmpty())
            log(m_pending);
        m_pending.clear();
    }

private:
    static void log(const QByteArray &line)
    {
        reportNote(
            updateOutcome(UpdateNote::TestOutput, { printableText(QString::fromUtf8(line)) }));
    }

    QByteArray m_pending;
};

} // namespace

StepEnd testStagedDatabase(const UpdateOptions &options, const QString &stagedDatabase,
                           const QString &installedDatabase, const CancelCheck &cancelCheck)
{
    if (options.testCommand.isEmpty())
        return {};
    const quint32 timeoutSeconds = options.testTimeoutSeconds.value_or(DefaultTestTimeoutSeconds);
    const CommandEnvironment environment {
        { QStringLiteral("KIV_STAGED_DATABASE"), QDir::toNativeSeparators(stagedDatabase) },
        { QStringLiteral("KIV_DATABASE"), QDir::toNativeSeparators(installedDatabase) },
    };
    OutputLog log;
    const auto output = [&log](const QByteArray &piece) { log.add(piece); };
    // The product is taken in 64 bits, since it can exceed an int: 3000000 s would be 3000000000
    // ms and is cut to INT_MAX, 2147483647.
    const int timeoutMs
        = timeoutSeconds == 0 ? 0 : int(qMin<quint64>(quint64(timeoutSeconds) * 1000, INT_MAX));
    // An empty function is passed unless the run is verbose. The failure text does not depend on
    // it, as it comes from run.tail. The callback holds a reference to log, which therefore has to
    // outlive this call.
    const CommandRun run
        = runShellCommand(options.testCommand, environment, timeoutMs, cancelCheck,
                          options.verbose ? std::function<void(const QByteArray &)>(output)
                                          : std::function<void(const QByteArray &)>());
    log.finish();
    if (run.end == CommandEnd::Exited && run.status == 0)
        return {};
    // Has to come before the general failure below, or a cancelled run would be reported as a
    // failed test.
    if (run.end == CommandEnd::Cancelled)
        return stepFailed(ExitCode::Cancelled, updateOutcome(UpdateNote::Cancelled));
    return stepFailed(
        ExitCode::VerificationFailed,
        updateOutcome(UpdateNote::TestFailed, { failureText(run, int(timeoutSeconds)) }));
}

Outcome noticeInstallation(const UpdateOptions &options, const InstalledDatabase &installed,
                           const CancelCheck &cancelCheck)
{
    if (options.onUpdateCommand.isEmpty())
        return {};
    const CommandEnvironment environment {
        { QStringLiteral("KIV_DATABASE"), QDir::toNativeSeparators(installed.folder) },
        { QStringLiteral("KIV_ARCHIVE_MD5"), installed.md5 },
        { QStringLiteral("KIV_ARCHIVE_IDENTITY"), installed.identity },
    };
    const CommandRun run
        = runShellCommand(options.onUpdateCommand, environment, NoticeTimeoutMs, cancelCheck);
    if (run.end == CommandEnd::Exited && run.status == 0)
        return {};
    // A cancellation is not set apart here: it too becomes NoticeFailed, with "cancelled" as its
    // text.
    return updateOutcome(UpdateNote::NoticeFailed, { failureText(run, NoticeTimeoutMs / 1000) });
}
