// The transitions of a fetch call's state; each asserts the steps it leaves from.

#include "TransferState.h"

// Each transition sets m_step together with the data that belongs to it. That data lasts for
// different spans: the fields of one request are reset here, the redirect count in startOver,
// while the retry count and its clock run through the whole call. Release builds compile Q_ASSERT
// out, so callers must keep the order themselves.
void TransferState::beginRequest(bool conditional)
{
    Q_ASSERT(m_step == Step::ToRequest);
    m_step = Step::Receiving;
    m_received = 0;
    m_conditional = conditional;
    m_wholeFile = false;
    m_failure = TryFailure();
}

void TransferState::takeWholeFile()
{
    Q_ASSERT(m_step == Step::Receiving && m_received == 0);
    m_wholeFile = true;
}

void TransferState::cutErrorPage()
{
    Q_ASSERT(m_step == Step::Receiving);
    m_step = Step::ErrorPageCut;
}

void TransferState::redirect(const QUrl &target)
{
    Q_ASSERT(awaitsVerdict());
    m_step = Step::Redirecting;
    m_redirectTarget = target;
}

void TransferState::followRedirect()
{
    Q_ASSERT(m_step == Step::Redirecting);
    m_step = Step::ToRequest;
    m_redirectTarget = QUrl();
    ++m_redirects;
}

void TransferState::succeed()
{
    Q_ASSERT(awaitsVerdict());
    m_step = Step::Done;
}

void TransferState::fail(const TryFailure &failure)
{
    // Waiting is allowed here too; the new failure then replaces the one waited after.
    Q_ASSERT(m_step != Step::Done && m_step != Step::Failed);
    m_step = Step::Failed;
    m_failure = failure;
}

void TransferState::planRetry()
{
    Q_ASSERT(m_step == Step::Failed);
    m_step = Step::WaitingToRetry;
}

void TransferState::giveUp()
{
    Q_ASSERT(m_step == Step::WaitingToRetry);
    m_step = Step::Failed;
}

void TransferState::startOver()
{
    Q_ASSERT(m_step == Step::WaitingToRetry);
    m_step = Step::ToRequest;
    m_failure = TryFailure();
    // m_retries and its clock stay, or every try would begin with a fresh budget.
    m_redirects = 0;
}

int TransferState::countRetry()
{
    // Started once: a third call returns 3 while the clock still counts from the first.
    if (!m_sinceFirstRetry.isValid())
        m_sinceFirstRetry.start();
    return ++m_retries;
}
