#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.

#include <QStringList>
#include <memory>

// Which layer's list an outcome comes from, so that the front end knows which of its tables
// words it.
enum class OutcomeDomain {
    None, // nothing to say
    Zip, // ZipFault, from the archive reader and the unpacking
    Config, // ConfigFault, from the settings
    Source, // SourceFault, from the transfers, the release lookup and the checksum
    Signature, // SignatureFault, from the public key and the signature check
    Request, // RequestNote, what one request ran into, for the request log and the waits
    RequestFailure, // RequestFailure, where and why the request that ended a transfer failed
    System, // SystemError, what the system said when it refused a change on the disk
    Update, // UpdateNote, from the check, the transaction and the swap
};

// What a step found, as a value: its layer, its entry in that layer's list (an enum of the layer
// cast to int) and the texts its sentence names. Layers return these; only the front end turns
// them into the sentences a user reads.
struct Outcome
{
    Outcome() = default;
    Outcome(OutcomeDomain domain, int code, QStringList details = {})
        : domain(domain)
        , code(code)
        , details(std::move(details))
    { }

    OutcomeDomain domain = OutcomeDomain::None;
    int code = 0;
    QStringList details;
    // The outcome of the step below that this one ended on, when there is one to name: a
    // checksum that cannot be read because its transfer failed. Shared, never changed.
    std::shared_ptr<const Outcome> cause;
    // Where and why it happened, beside the sentence rather than in it: the server, what the
    // connection reported and the request that failed, for a transfer that ended early. Not part
    // of what the outcome says (its sentence is the same with or without one). Shared, never
    // changed.
    std::shared_ptr<const Outcome> detail;

    bool isNone() const { return domain == OutcomeDomain::None; }
};

// The outcome with the step below's outcome as its cause.
inline Outcome causedBy(Outcome outcome, const Outcome &cause)
{
    outcome.cause = std::make_shared<const Outcome>(cause);
    return outcome;
}

// The outcome with where and why it happened as its detail; none leaves it without one.
inline Outcome withDetail(Outcome outcome, const Outcome &detail)
{
    if (!detail.isNone())
        outcome.detail = std::make_shared<const Outcome>(detail);
    return outcome;
}

// The detail of the outcome, or else of the first of its causes that has one; none when none
// has.
inline Outcome detailOf(const Outcome &outcome)
{
    for (const Outcome *step = &outcome; step; step = step->cause.get()) {
        if (step->detail)
            return *step->detail;
    }
    return Outcome();
}

// Equal when they say the same: domain, code, details and causes alike; details beside the
// sentence are not compared.
inline bool operator==(const Outcome &a, const Outcome &b)
{
    if (a.domain != b.domain || a.code != b.code || a.details != b.details)
        return false;
    if (!a.cause || !b.cause)
        return !a.cause && !b.cause;
    return *a.cause == *b.cause;
}

inline bool operator!=(const Outcome &a, const Outcome &b)
{
    return !(a == b);
}
