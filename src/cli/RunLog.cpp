/*
 * Gathers one run's text in memory and appends it to a log file at the end. The output copy hook
 * supplies standard error as it is written, reportFollows adds the report lines that do not come
 * that way, and finish writes the block. Destroying the object without finish drops the block.
 */
#include "RunLog.h"

#include "Output.h"
#include "core/DisplayForms.h"
#include "core/ProgramInfo.h"
#include "platform/LogFile.h"

#include <QDateTime>
#include <QDir>

RunLog::RunLog(const QString &path, ReportedOperation operation)
    : m_path(path)
{
    if (m_path.isEmpty())
        return;
    m_block = logBlockHeader(quint64(QDateTime::currentSecsSinceEpoch()), operation);
    setOutputCopy([this](std::FILE *stream, const QString &text) { copied(stream, text); });
    m_copying = true;
}

RunLog::~RunLog()
{
    // The hook holds a pointer to this object, so it must not outlive it.
    if (m_copying)
        setOutputCopy({});
}

void RunLog::copied(std::FILE *stream, const QString &text)
{
    // Standard output carries only the report, which the log takes as a text run writes it.
    if (stream == stderr)
        m_block += text;
}

void RunLog::reportFollows(const TextReport &plainReport, bool json)
{
    if (m_path.isEmpty())
        return;
    m_block += plainReport.standardOutput;
    // In a text run these lines arrive through the hook, and adding them here would log them
    // twice.
    if (json)
        m_block += plainReport.standardError;
}

void RunLog::finish()
{
    if (m_copying)
        setOutputCopy({});
    m_copying = false;
    if (m_path.isEmpty())
        return;
    QString reason;
    if (!appendToLog(m_path, m_block.toUtf8(), &reason))
        writeUtf8(stderr, standardErrorLine(logProblemText(m_path, reason)));
    // The empty path makes a second call do nothing.
    m_path.clear();
}

QString logBlockHeader(quint64 secondsSinceEpoch, ReportedOperation operation)
{
    return utcTimeText(secondsSinceEpoch) + QStringLiteral(" kiv-update v") + ProgramVersion
        + QLatin1Char(' ') + operationName(operation) + QLatin1Char('\n');
}

QString logProblemText(const QString &path, const QString &reason)
{
    return QStringLiteral("cannot write the log %1: %2")
        .arg(printableText(QDir::toNativeSeparators(path)), reason);
}
