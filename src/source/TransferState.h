#pragma once

// Where one fetch call stands: one step, the data of that step, and the transitions between the
// steps, each in one place.

#include "ReplyFaults.h"

#include <QElapsedTimer>
#include <QUrl>

// Each request is made from ToRequest and read in Receiving; a redirect answer passes through
// Redirecting to the request for its target, a failed try through WaitingToRetry back to the
// first address, while the retry rules and the budget allow. Done and Failed end the call.
class TransferState
{
public:
    enum class Step {
        ToRequest, // the next request goes to the current address
        Receiving, // a request is out: its reply's headers are checked, its body taken as it comes
        ErrorPageCut, // an error page or a redirect ran past what is read of one: the request was
                      // ended on purpose, and its status decides as for one that ended
        Redirecting, // a redirect answered: its target is the next address
        WaitingToRetry, // a try failed in a way worth another: the call waits, then starts over
        Done,
        Failed,
    };

    Step step() const { return m_step; }
    // Only then do the reply's handlers act.
    bool isReceiving() const { return m_step == Step::Receiving; }
    // A request ended and what it came to is still to be judged.
    bool awaitsVerdict() const { return m_step == Step::Receiving || m_step == Step::ErrorPageCut; }

    // Of the request last made, from Receiving until the next request.
    qint64 received() const { return m_received; } // bytes of its body read
    bool isConditional() const { return m_conditional; } // it carried validators
    void addReceived(qint64 bytes) { m_received += bytes; }
    // A range request answered with the whole file: its body goes to the whole-file sink.
    bool takesWholeFile() const { return m_wholeFile; }
    void takeWholeFile(); // in Receiving, before any byte of the body is read

    // Of Redirecting: the target the answer named, as it named it.
    const QUrl &redirectTarget() const { return m_redirectTarget; }
    // Of Failed, and of WaitingToRetry: how the last try failed.
    const TryFailure &failure() const { return m_failure; }
    // Redirects followed since the first address of the current try.
    int redirects() const { return m_redirects; }

    // The transitions, each from the steps it names.
    void beginRequest(bool conditional); // ToRequest -> Receiving
    void cutErrorPage(); // Receiving -> ErrorPageCut
    void redirect(const QUrl &target); // Receiving, ErrorPageCut -> Redirecting
    void followRedirect(); // Redirecting -> ToRequest, one redirect more
    void succeed(); // Receiving, ErrorPageCut -> Done
    void fail(const TryFailure &failure); // any step but Done and Failed -> Failed
    void planRetry(); // Failed -> WaitingToRetry
    void giveUp(); // WaitingToRetry -> Failed, with the failure it waited after
    void startOver(); // WaitingToRetry -> ToRequest, no redirect followed yet

    // The retry budget of the call, counted from its first failed try that was to be tried again.
    // Counts one more such try and gives how many there were.
    int countRetry();
    qint64 sinceFirstRetryMs() const { return m_sinceFirstRetry.elapsed(); }

private:
    Step m_step = Step::ToRequest;
    qint64 m_received = 0;
    bool m_conditional = false;
    bool m_wholeFile = false;
    QUrl m_redirectTarget;
    TryFailure m_failure;
    int m_redirects = 0;
    int m_retries = 0;
    QElapsedTimer m_sinceFirstRetry;
};
