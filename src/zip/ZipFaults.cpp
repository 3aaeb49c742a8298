/*
 * Sends each ending through one private function, which keeps the latest fault with its side,
 * copies the fault to the caller's variable when there is one, and returns false.
 */
#include "ZipFaults.h"

ZipFaultRecorder::ZipFaultRecorder(ZipFault *fault, const CancelCheck &cancelCheck)
    : m_report(fault)
    , m_cancelCheck(cancelCheck)
{ }

bool ZipFaultRecorder::record(ZipFaultSide outcome, ZipFault fault)
{
    m_fault = fault;
    if (m_report)
        *m_report = fault;
    m_outcome = outcome;
    return false;
}

bool ZipFaultRecorder::repeat(ZipFaultSide outcome, ZipFault fault)
{
    return record(outcome, fault);
}

bool ZipFaultRecorder::archiveFault(ZipFault fault)
{
    return record(ZipFaultSide::ArchiveFault, fault);
}

bool ZipFaultRecorder::outputFault(ZipFault fault)
{
    return record(ZipFaultSide::OutputFault, fault);
}

bool ZipFaultRecorder::cancelRequested()
{
    if (!isCancelled(m_cancelCheck))
        return false;
    // The false from record is dropped: a cancelled run answers true here.
    record(ZipFaultSide::Cancelled, ZipFault::Cancelled);
    return true;
}
