#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.
// How a read of an archive ends when it ends early: one fixed sentence for the caller's message,
// and which side was at fault. A new kind of outcome goes here; the sentences stay with the check
// that finds the fault.

#include "core/Cancel.h"

#include <QString>

enum class ZipOutcome {
    ArchiveFault, // the archive breaks the format or a rule the caller set
    OutputFault, // the place the members go to refused them
    Cancelled, // the caller asked the run to stop
};

// Shared by everything that takes part in one extraction, which stops at the first fault: each
// operation records one sentence and returns false, and every caller returns false at once.
class ZipFaults
{
public:
    ZipFaults(QString *message, const CancelCheck &cancelCheck);
    ZipFaults(const ZipFaults &) = delete;
    ZipFaults &operator=(const ZipFaults &) = delete;

    // Each stores the text (when the caller asked for messages) and returns false, so that a
    // check can end with `return faults.archiveFault(...)`.
    bool archiveFault(const QString &text);
    bool outputFault(const QString &text);
    // True, with "Cancelled", when the caller asks the run to stop.
    bool cancelRequested();

    // Records a fault that was found elsewhere, on another thread's share of the work.
    bool repeat(ZipOutcome outcome, const QString &text);

    // The caller's check itself, which records nothing when asked.
    const CancelCheck &cancelCheck() const { return m_cancelCheck; }

    ZipOutcome outcome() const { return m_outcome; }
    const QString &text() const { return m_text; }

private:
    bool record(ZipOutcome outcome, const QString &text);

    QString *m_message;
    QString m_text;
    const CancelCheck &m_cancelCheck;
    ZipOutcome m_outcome = ZipOutcome::ArchiveFault;
};
