/*
 * Holds the latest fault and outcome of a run, passing each fault on to the caller's variable if
 * there is one.
 */
#include "ZipFaults.h"

// Neither argument is copied, so both must outlive this object.
ZipFaults::ZipFaults(ZipFault *fault, const CancelCheck &cancelCheck)
    : m_report(fault)
    , m_cancelCheck(cancelCheck)
{ }

// A later call overwrites an earlier fault, so callers must stop at the first false.
bool ZipFaults::record(ZipOutcome outcome, ZipFault fault)
{
    m_fault = fault;
    if (m_report)
        *m_report = fault;
    m_outcome = outcome;
    return false;
}

bool ZipFaults::repeat(ZipOutcome outcome, ZipFault fault)
{
    return record(outcome, fault);
}

bool ZipFaults::archiveFault(ZipFault fault)
{
    return record(ZipOutcome::ArchiveFault, fault);
}

bool ZipFaults::outputFault(ZipFault fault)
{
    return record(ZipOutcome::OutputFault, fault);
}

bool ZipFaults::cancelRequested()
{
    if (!isCancelled(m_cancelCheck))
        return false;
    record(ZipOutcome::Cancelled, ZipFault::Cancelled);
    return true;
}
