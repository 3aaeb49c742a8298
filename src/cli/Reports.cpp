/*
 * Turns the result of a finished run into a labelled text report or a single JSON document, and
 * writes it. The compose functions only build strings, so a caller can have a report without any
 * output, and the write functions pass those strings to writeUtf8. In text, the exit code decides
 * which closing sentence appears and on which stream; in JSON, code, fields and sentence share one
 * object. Nothing here keeps state between calls.
 */
#include "Reports.h"

#include "Messages.h"
#include "Output.h"
#include "core/DisplayForms.h"

#include <QDateTime>
#include <QDir>
#include <QStringList>
#include <utility>
#include <vector>

namespace {

QString labelled(const char *label, const QString &value)
{
    // Values start in the thirteenth column: "Database:" has 9 characters and gets 3 blanks,
    // "Installed:" has 10 and gets 2. leftJustified does not cut here, so a label of 12 characters
    // or more would run straight into its value.
    return QString::fromLatin1(label).leftJustified(12, QLatin1Char(' ')) + value
        + QLatin1Char('\n');
}

QString archiveLine(const UpdateResult &result)
{
    QString line = result.release.assetName;
    if (result.release.archiveSize >= 0)
        line += QStringLiteral(", %1 bytes").arg(result.release.archiveSize);
    const QString time
        = result.release.archiveTime != 0 ? utcTimeText(result.release.archiveTime) : QString();
    // utcTimeText may give an empty text for a time that is not 0; testing the text covers both
    // cases, so no comma is left dangling.
    if (!time.isEmpty())
        line += QStringLiteral(", ") + time;
    return line;
}

QString installedLine(const UpdateResult &result)
{
    if (!result.installed.md5.isEmpty()) {
        if (result.installed.at.isEmpty())
            return result.installed.md5;
        return result.installed.md5 + QStringLiteral(" (") + result.installed.at + QLatin1Char(')');
    }
    // Without a recorded MD5, a database that exists is told apart from one that is not there at
    // all.
    return result.installed.exists ? QStringLiteral("no update record") : QStringLiteral("none");
}

QString fieldLines(ExitCode code, const UpdateResult &result, const UpdateOptions &options)
{
    QString text;
    if (!result.installed.folder.isEmpty())
        text += labelled("Database:", QDir::toNativeSeparators(result.installed.folder));
    if (!options.settingsFile.isEmpty())
        text += labelled("Settings:", options.settingsFile);
    // The one field added without a test, so its label stands in every report that is not quiet.
    text += labelled("Source:", displayAddress(result.release.source));
    if (!result.release.release.isEmpty()) {
        // The + binds tighter than the ?:, so the whole concatenation is the second branch: a
        // named release reads "name (release)", an unnamed one shows the release alone.
        const QString release = result.release.releaseName.isEmpty() ? result.release.release
                                                                     : result.release.releaseName
                + QStringLiteral(" (") + result.release.release + QLatin1Char(')');
        text += labelled("Release:", release);
    }
    // The archive address decides whether the line appears, but the line itself shows the asset
    // name; JSON gives the address.
    if (!result.release.archive.isEmpty())
        text += labelled("Archive:", archiveLine(result));
    if (!result.release.remoteMd5.isEmpty())
        text += labelled("MD5:", result.release.remoteMd5);
    if (result.ending.signatureChecked)
        text += labelled("Signed:", result.ending.signedComment);
    // Every other code is a failure to composeTextReport, and its report goes without this line.
    if (code == ExitCode::Ok || code == ExitCode::UpdateAvailable)
        text += labelled("Installed:", installedLine(result));
    return text;
}

QString updateAvailableLine(const SuggestedCommand &suggested)
{
    return QStringLiteral("An update is available. Run ") + suggested.updateCommand()
        + QStringLiteral(" to install it.\n");
}

QString jsonString(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\b':
            out += QStringLiteral("\\b");
            break;
        case '\f':
            out += QStringLiteral("\\f");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

QString jsonStringOrNull(const QString &text)
{
    // An empty text and a missing one look the same to a script: both are null. Use jsonString for
    // a member that must stay a string.
    return text.isEmpty() ? QStringLiteral("null") : jsonString(text);
}

QString jsonBool(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// A report of its own on standard error would break the one document JSON mode writes, so a
// failed notice joins the message there.
QString jsonMessage(const UpdateResult &result, const SuggestedCommand &suggested)
{
    if (result.ending.noticeFailure.isNone())
        return runMessage(result, suggested);
    return runMessage(result, suggested) + QStringLiteral(". ")
        + printableText(outcomeText(result.ending.noticeFailure));
}

} // namespace

QString operationName(ReportedOperation operation)
{
    switch (operation) {
    case ReportedOperation::Check:
        return QStringLiteral("check");
    case ReportedOperation::Update:
        return QStringLiteral("update");
    case ReportedOperation::Rollback:
        return QStringLiteral("rollback");
    }
    // Reached only by a value outside the enumeration. A new operation needs its own case, or the
    // JSON report and the log header show an empty name.
    return QString();
}

TextReport composeTextReport(ExitCode code, const UpdateResult &result,
                             const UpdateOptions &options, bool quiet,
                             const SuggestedCommand &suggested)
{
    TextReport report;
    if (!quiet)
        report.standardOutput = fieldLines(code, result, options);
    if (code == ExitCode::UpdateAvailable) {
        if (!quiet)
            report.standardOutput += updateAvailableLine(suggested);
    } else if (code == ExitCode::Ok) {
        if (!quiet)
            report.standardOutput += runMessage(result, suggested) + QStringLiteral(".\n");
        // A failed notice leaves the run a success: the closing sentence stays on standard output,
        // and this line goes to standard error even in quiet mode.
        if (!result.ending.noticeFailure.isNone())
            report.standardError
                = standardErrorLine(printableText(outcomeText(result.ending.noticeFailure)));
    } else {
        report.standardError = standardErrorLine(runMessage(result));
        // Quiet mode keeps to the one line; where and why goes on a line of its own after it.
        const QString detail = failureDetailText(result);
        if (!quiet && !detail.isEmpty())
            report.standardError += standardErrorLine(detail);
    }
    return report;
}

// The archive size is a JSON string, so 1024 comes out in quotes, while the signature count is a
// bare number. A negative size and a time of 0 become null, but a size of 0 is kept.
QString composeJsonReport(ReportedOperation operation, ExitCode code, const UpdateResult &result,
                          const SuggestedCommand &suggested)
{
    // Listed in ascending key order, which is the order of the document.
    const std::vector<std::pair<const char *, QString>> members = {
        { "archive", jsonStringOrNull(displayAddress(result.release.archive)) },
        { "archiveSize",
          result.release.archiveSize < 0
              ? QStringLiteral("null")
              : jsonString(QString::number(result.release.archiveSize)) },
        { "archiveTime",
          result.release.archiveTime == 0
              ? QStringLiteral("null")
              : jsonStringOrNull(utcTimeText(result.release.archiveTime)) },
        { "database", jsonStringOrNull(QDir::toNativeSeparators(result.installed.folder)) },
        { "installed", jsonBool(result.ending.installed) },
        { "installedAt", jsonStringOrNull(result.installed.at) },
        { "installedMd5", jsonStringOrNull(result.installed.md5) },
        { "message", jsonString(jsonMessage(result, suggested)) },
        { "operation", jsonString(operationName(operation)) },
        { "release", jsonStringOrNull(result.release.release) },
        { "remoteMd5", jsonStringOrNull(result.release.remoteMd5) },
        { "signatures", QString::number(result.ending.signatures) },
        { "source", jsonStringOrNull(displayAddress(result.release.source)) },
        { "status", jsonString(statusName(code)) },
        { "updateAvailable", jsonBool(result.ending.updateAvailable) },
        { "userFolder", jsonBool(result.installed.userFolder) },
    };
    // Nothing sorts the members or escapes their keys, so a new one must be inserted at its place
    // in the table with a key that needs no escaping. Joining puts commas between members only,
    // since JSON allows none after the last.
    QStringList lines;
    for (const auto &member : members)
        lines.append(QStringLiteral("    \"") + QLatin1String(member.first) + QStringLiteral("\": ")
                     + member.second);
    return QStringLiteral("{\n") + lines.join(QStringLiteral(",\n")) + QStringLiteral("\n}\n");
}

void writeTextReport(ExitCode code, const UpdateResult &result, const UpdateOptions &options,
                     bool quiet, const SuggestedCommand &suggested)
{
    const TextReport report = composeTextReport(code, result, options, quiet, suggested);
    writeUtf8(stdout, report.standardOutput);
    writeUtf8(stderr, report.standardError);
}

void writeJsonReport(ReportedOperation operation, ExitCode code, const UpdateResult &result,
                     const SuggestedCommand &suggested)
{
    writeUtf8(stdout, composeJsonReport(operation, code, result, suggested));
}
