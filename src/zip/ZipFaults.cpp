#include "ZipFaults.h"

ZipFaults::ZipFaults(QString *message, const CancelCheck &cancelCheck)
    : m_message(message)
    , m_cancelCheck(cancelCheck)
{ }

bool ZipFaults::record(ZipOutcome outcome, const QString &text)
{
    m_text = text;
    if (m_message)
        *m_message = text;
    m_outcome = outcome;
    return false;
}

bool ZipFaults::repeat(ZipOutcome outcome, const QString &text)
{
    return record(outcome, text);
}

bool ZipFaults::archiveFault(const QString &text)
{
    return record(ZipOutcome::ArchiveFault, text);
}

bool ZipFaults::outputFault(const QString &text)
{
    return record(ZipOutcome::OutputFault, text);
}

bool ZipFaults::cancelRequested()
{
    if (!isCancelled(m_cancelCheck))
        return false;
    record(ZipOutcome::Cancelled, QStringLiteral("Cancelled"));
    return true;
}
