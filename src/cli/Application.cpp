#include "Application.h"

#include "CommandLine.h"
#include "HelpText.h"
#include "Messages.h"
#include "Output.h"
#include "ProgressLine.h"
#include "Reports.h"
#include "RunLog.h"
#include "config/Settings.h"
#include "core/ProgramInfo.h"
#include "platform/ConsoleCancel.h"
#include "platform/LogFile.h"
#include "platform/Terminal.h"
#include "source/TlsTrust.h"
#include "update/ArchiveSignature.h"
#include "update/Operations.h"
#include "update/UpdateResult.h"

#include <QCoreApplication>
#include <QDir>

namespace {

ReportedOperation operationOf(const CommandLine &commandLine)
{
    if (commandLine.rollback)
        return ReportedOperation::Rollback;
    return commandLine.checkMode ? ReportedOperation::Check : ReportedOperation::Update;
}

// Makes the log's path absolute, once, and refuses one that can plainly not be written, before
// anything runs: a scheduled run would otherwise go on for good without the record it was given
// the log for, and the exit code is all that its scheduler shows. Returns false with the error in
// commandLine.
bool settleLogFile(CommandLine &commandLine)
{
    QString &path = commandLine.options.logFile;
    if (path.isEmpty())
        return true;
    if (QDir::isRelativePath(path))
        path = QDir::currentPath() + QLatin1Char('/') + path;
    path = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const QString problem = logFileProblem(path);
    if (problem.isEmpty())
        return true;
    commandLine.error = logProblemText(path, problem);
    return false;
}

// Answers help and version, checks the combination, reads the settings and checks that a
// configured public key can be read. Returns true when the run is over, with the exit code in
// *exitCode.
bool settleCommandLine(CommandLine &commandLine, int *exitCode)
{
    if (commandLine.error.isEmpty()) {
        if (commandLine.help) {
            printHelp();
            *exitCode = int(ExitCode::Ok);
            return true;
        }
        if (commandLine.version) {
            writeUtf8(stdout, versionLine());
            *exitCode = int(ExitCode::Ok);
            return true;
        }
        checkOptionCombination(commandLine);
    }
    // The settings fill only what the command line left empty, so a key present now is its own.
    const PublicKeyOrigin keyOrigin = commandLine.options.publicKey.isEmpty()
        ? PublicKeyOrigin::Settings
        : PublicKeyOrigin::CommandLine;
    if (commandLine.error.isEmpty() && !commandLine.skipSettings) {
        Outcome refusal;
        if (loadSettings(commandLine.options, commandLine.settingsPath, &refusal) != ExitCode::Ok)
            commandLine.error = outcomeText(refusal);
    }
    if (commandLine.error.isEmpty() && !commandLine.options.publicKey.isEmpty())
        commandLine.error
            = outcomeText(checkPublicKeySetting(commandLine.options.publicKey, keyOrigin));
    if (commandLine.error.isEmpty() && !settleLogFile(commandLine)) {
        writeUtf8(stderr, standardErrorLine(commandLine.error));
        *exitCode = int(ExitCode::InvalidArgument);
        return true;
    }
    if (!commandLine.error.isEmpty()) {
        // A log given before the problem keeps it too: a scheduled run's settings gone wrong
        // leave their trace.
        RunLog log(commandLine.options.logFile, operationOf(commandLine));
        writeUtf8(stderr, standardErrorLine(commandLine.error));
        log.finish();
        *exitCode = int(ExitCode::InvalidArgument);
        return true;
    }
    return false;
}

ExitCode runOperation(const CommandLine &commandLine, const SuggestedCommand &suggested)
{
    RunLog log(commandLine.options.logFile, operationOf(commandLine));
    installConsoleCancelHandler();
    pinTlsTrustToSystem(QCoreApplication::applicationDirPath());
    UpdateResult result;
    const CancelCheck cancelCheck = processCancelCheck();
    RunConsole console(commandLine.quiet, commandLine.json, commandLine.options.verbose,
                       cancelCheck);
    const ExitCode code = commandLine.rollback
        ? runRollback(commandLine.options, result, cancelCheck)
        : commandLine.checkMode
        ? runCheck(commandLine.options, result, cancelCheck)
        : runUpdate(commandLine.options, result, commandLine.force, cancelCheck);
    console.finish(); // the report and any error line start on a clean line
    log.reportFollows(composeTextReport(code, result, commandLine.options, false, suggested),
                      commandLine.json);
    if (commandLine.json)
        writeJsonReport(operationOf(commandLine), code, result, suggested);
    else
        writeTextReport(code, result, commandLine.options, commandLine.quiet, suggested);
    // Where the report leaves out where and why the run failed (the JSON document, quiet mode's
    // one line), the request log still ends with it; and the run log keeps what a plain run
    // writes, as it does with the JSON report's error lines.
    const QString detail = failureDetailText(result);
    if (!detail.isEmpty() && (commandLine.json || commandLine.quiet)) {
        const QString line = standardErrorLine(detail);
        if (commandLine.json) {
            // The run log has the line already, with the JSON report's error line.
            if (commandLine.options.verbose)
                writeToTerminal(stderr, line);
        } else if (commandLine.options.verbose) {
            writeUtf8(stderr, line);
        } else {
            copyOutput(stderr, line);
        }
    }
    log.finish();
    return code;
}

} // namespace

int runApplication(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kiv"));
    QCoreApplication::setOrganizationName(QStringLiteral("Veldane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("veldane.com"));
    QCoreApplication::setApplicationVersion(ProgramVersion);
    useUtf8ConsoleOutput();

    QStringList arguments = QCoreApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    CommandLine commandLine = parseCommandLine(arguments);
    // Before the settings fill the options in: only what was typed needs repeating.
    const SuggestedCommand suggested = SuggestedCommand::of(commandLine);
    int exitCode = 0;
    if (settleCommandLine(commandLine, &exitCode))
        return exitCode;
    return int(runOperation(commandLine, suggested));
}
